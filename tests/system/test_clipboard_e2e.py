"""Clipboard sync between two running devices, each in its own network namespace with its
own X server: what one device copies (xclip) is pasted on the other."""

import re
import unittest

import e2e_util as eu
import harness

SKIP = eu.skip_reason("xclip", "xwininfo")

BROADCAST = r"Local copy → broadcast \((\w+), (\d+) bytes\)$"


def received(origin, kind=r"\w+", size=r"\d+"):
    return r"Received remote update ← %s \(%s, %s bytes\)$" % (origin.device_id, kind, size)


@unittest.skipIf(SKIP, SKIP)
class ClipboardE2ETest(harness.SystemTestCase):
    def clip(self, dev):
        c = eu.Clipboard(dev)
        self.addCleanup(c.close)
        return c

    def broadcasts(self, dev, kind=r"\w+"):
        return eu.count(dev, r"Local copy → broadcast \(%s, \d+ bytes\)$" % kind)

    def test_text_and_image_cross_once_in_each_direction(self):
        h = self.make_harness()
        a, b = eu.connected_pair(h)
        ca, cb = self.clip(a), self.clip(b)

        text = "hello from alpha ✓ 🦀\nsecond line"
        ca.copy(text)
        cb.wait_paste(text, watch=(a,))
        b.wait_log(received(a, "text", len(text.encode())))
        a.wait_log(r"Local copy → broadcast \(text, %d bytes\)$" % len(text.encode()))

        # The same text copied again by another client is already current: no second frame.
        ca.copy(text)

        # An image, as the same PNG bytes under image/png.
        image = eu.png(48, 32, seed=5)
        ca.copy(image, "image/png")
        cb.wait_paste(image, "image/png", watch=(a,))
        b.wait_log(received(a, "image", len(image)))
        self.assertIn("image/png", cb.targets())

        # A copy on the receiving side afterwards goes back the other way.
        reply = "reply from beta"
        cb.copy(reply)
        ca.wait_paste(reply, watch=(b,))
        a.wait_log(received(b, "text", len(reply)))

        # Each change crossed once: alpha broadcast its text and image, beta only its reply;
        # writes of received content were not read back as local copies.
        self.assertEqual([m for m in re.findall(BROADCAST, a.log_text(), re.M)],
                         [("text", str(len(text.encode()))), ("image", str(len(image)))])
        self.assertEqual([m for m in re.findall(BROADCAST, b.log_text(), re.M)],
                         [("text", str(len(reply)))])
        self.assertEqual(eu.count(b, received(a)), 2)
        self.assertEqual(eu.count(a, received(b)), 1)

    def test_image_switch_off_on_one_side(self):
        # beta shares no images: it neither takes alpha's nor offers its own.
        h = self.make_harness()
        a, b = eu.connected_pair(h, b_settings={"sync_image": False})
        ca, cb = self.clip(a), self.clip(b)

        cb.copy(eu.png(16, 16, seed=1), "image/png")
        # A text copied after it travels the same way; once it arrived the image would have too.
        cb.copy("text after the image on beta")
        ca.wait_paste("text after the image on beta", watch=(b,))
        self.assertEqual(self.broadcasts(b, "image"), 0)
        self.assertEqual(eu.count(a, received(b, "image")), 0)

        ca.copy(eu.png(16, 16, seed=2), "image/png")
        a.wait_log(r"Local copy → broadcast \(image, \d+ bytes\)$")
        ca.copy("text after the image on alpha")
        cb.wait_paste("text after the image on alpha", watch=(a,))
        self.assertEqual(eu.count(b, received(a, "image")), 0)
        self.assertNotIn("image/png", cb.targets())

    def test_paused_device_neither_sends_nor_takes(self):
        h = self.make_harness()
        a, b = eu.connected_pair(h, b_settings={"paused": True})
        ca, cb = self.clip(a), self.clip(b)

        ca.copy("from alpha while beta is paused")
        a.wait_log(r"Local copy → broadcast \(text, \d+ bytes\)$")
        cb.copy("from paused beta")
        # Nothing is there to wait for: give the frames ample time to cross, then look.
        eu.assert_stays(lambda: (eu.count(b, received(a)), self.broadcasts(b),
                                 eu.count(a, received(b))) == (0, 0, 0), 3,
                        "nothing crossing while beta is paused")
        self.assertEqual(cb.paste(), b"from paused beta")
        self.assertEqual(ca.paste(), b"from alpha while beta is paused")

    def test_watcher_survives_the_x_server_restarting(self):
        h = self.make_harness()
        a, b = eu.connected_pair(h)
        ca, cb = self.clip(a), self.clip(b)
        ca.copy("before the X server went away")
        cb.wait_paste("before the X server went away", watch=(a,))

        mark = a.mark()
        eu.stop_x(a)
        retry = r"Clipboard watcher stopped \((.+)\); reconnecting in (\S+)$"
        harness.wait_for(lambda: len(re.findall(retry, a.log_text(mark), re.M)) >= 4, 30,
                         what="four watcher restarts on alpha")
        stops = re.findall(retry, a.log_text(mark), re.M)
        self.assertIn("X11 connection lost", stops[0][0])
        self.assertIn("failed to connect to X server", stops[1][0])
        delays = [eu.parse_duration(d) for _, d in stops]
        self.assertTrue(all(x < y for x, y in zip(delays, delays[1:4])), delays)
        self.assertTrue(a.running())

        eu.restart_x(a)
        eu.wait_watching(a)
        ca.copy("after the X server came back")
        cb.wait_paste("after the X server came back", watch=(a,))
        cb.copy("beta writes to the new X server")
        ca.wait_paste("beta writes to the new X server", watch=(b,))


if __name__ == "__main__":
    harness.main()
