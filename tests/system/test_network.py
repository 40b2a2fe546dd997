"""Devices on a shared link: discovery, the dialing rule, reconnection and trust gossip.

Each device runs in its own network namespace on a bridge, with its own X display
and shortened engine intervals (FERROVANE_TEST_TIMING)."""

import re
import signal
import sys
import time
import unittest

import harness

SKIP = harness.netns_skip_reason()
# The tests that count connections allow a busy machine more slack before a quiet peer counts
# as gone; the frozen-peer test keeps the short idle time-out it is about.
RELAXED_TIMING = harness.TEST_TIMING.replace("idle=1500", "idle=6000").replace("write=1500", "write=6000")
CONNECT_TIMEOUT = 60
SYNC_PORT = 48512


def connected_to(peer):
    return r"Connected to peer %s \(%s\)" % (peer.label, peer.device_id)


def disconnected(peer):
    return r"Peer disconnected %s$" % peer.device_id


def report(what, seconds):
    sys.stderr.write("\n  %s after %.2fs " % (what, seconds))
    sys.stderr.flush()


@unittest.skipIf(SKIP, SKIP)
class NetworkTest(harness.SystemTestCase):
    def devices(self, h, labels, display=True, timing=RELAXED_TIMING):
        devs = []
        for label in labels:
            d = h.add_device(label, network=True, display=display,
                             env={"FERROVANE_TEST_TIMING": timing})
            d.label = label
            d.init_state()
            devs.append(d)
        return devs

    def start(self, *devs):
        for d in devs:
            d.start(["run", "--no-ui", "--name", d.label])
        for d in devs:
            d.wait_log(r"Started: device=\"%s\" id=%s port=%d" % (d.label, d.device_id, SYNC_PORT))

    def wait_connected(self, a, b, since_a=None, since_b=None, what="connected"):
        t0 = time.monotonic()
        a.wait_log(connected_to(b), CONNECT_TIMEOUT, since=since_a, watch=(b,))
        b.wait_log(connected_to(a), CONNECT_TIMEOUT, since=since_b, watch=(a,))
        return time.monotonic() - t0

    def assert_dialer(self, low, high):
        """The lower id holds the dialed end (ephemeral port to the peer's sync port); the higher
        id only accepted (its end is the sync port) and never dialed out."""
        def settled():
            lc, hc = low.tcp_established(), high.tcp_established()
            dialed = any(ra == high.addr and rp == SYNC_PORT for _, ra, rp in lc)
            accepted = any(lp == SYNC_PORT and ra == low.addr for lp, ra, _ in hc)
            return (lc, hc) if dialed and accepted else None
        lc, hc = harness.wait_for(settled, 20, 0.1, "the sync connection to show in ss")
        self.assertFalse([c for c in hc if c[2] == SYNC_PORT],
                         "the higher id %s dialed out: %s" % (high.device_id, hc))
        self.assertFalse([c for c in lc if c[0] == SYNC_PORT],
                         "the lower id %s accepted a sync connection: %s" % (low.device_id, lc))

    def test_pair_finds_each_other_and_reconnects(self):
        h = self.make_harness()
        a, b = self.devices(h, ["alpha", "beta"])
        h.trust_each_other([a, b])
        low, high = sorted([a, b], key=lambda d: d.device_id)

        t0 = time.monotonic()
        self.start(a, b)
        self.wait_connected(a, b)
        report("first connection", time.monotonic() - t0)
        self.assert_dialer(low, high)
        # One connection each way of looking at it: no duplicate from a second dialer, no flapping.
        self.assertEqual(len(low.tcp_established()), 1, low.tcp_established())
        self.assertEqual(len(high.tcp_established()), 1, high.tcp_established())
        for d in (a, b):
            self.assertEqual(len(re.findall(r"Connected to peer ", d.log_text())), 1, d.name)
            self.assertIsNone(d.find_log(r"Peer disconnected "), d.name)
            # Each device reaches the X server of its own display from inside its namespace.
            self.assertIsNone(d.find_log(r"Clipboard watcher stopped"), d.name)

        # The accepting side goes away: the dialer notices and dials again once it is back.
        mark = low.mark()
        self.assertEqual(high.stop(), 0)
        high.wait_log(r"\[ferrovane\] Stopped$")
        low.wait_log(disconnected(high), 20, since=mark)
        mark = low.mark()
        t1 = time.monotonic()
        self.start(high)
        self.wait_connected(low, high, since_a=mark)
        report("reconnection of the restarted accepting side", time.monotonic() - t1)
        self.assert_dialer(low, high)

        # The dialing side goes away and comes back: it finds the peer again and redials.
        mark = high.mark()
        self.assertEqual(low.stop(), 0)
        high.wait_log(disconnected(low), 20, since=mark)
        mark = high.mark()
        t2 = time.monotonic()
        self.start(low)
        self.wait_connected(low, high, since_b=mark)
        report("reconnection of the restarted dialing side", time.monotonic() - t2)
        self.assert_dialer(low, high)

    def test_silent_peer_is_dropped_and_reconnected(self):
        # A frozen peer answers no pings; the idle time-out (1.5 s here) ends its connection.
        h = self.make_harness()
        a, b = self.devices(h, ["alpha", "beta"], display=False, timing=harness.TEST_TIMING)
        h.trust_each_other([a, b])
        low, high = sorted([a, b], key=lambda d: d.device_id)
        self.start(a, b)
        self.wait_connected(a, b)

        mark = low.mark()
        high.signal(signal.SIGSTOP)
        try:
            low.wait_log(disconnected(high), 20, since=mark)
        finally:
            high.signal(signal.SIGCONT)
        mark_low, mark_high = low.mark(), high.mark()
        self.wait_connected(low, high, since_a=mark_low, since_b=mark_high)
        self.assert_dialer(low, high)

    def test_trust_file_change_reaches_running_service_and_spreads(self):
        # alpha and beta trust each other; gamma trusts both but neither trusts gamma yet.
        h = self.make_harness()
        a, b, c = self.devices(h, ["alpha", "beta", "gamma"], display=False)
        h.trust_each_other([a, b])
        c.write_trust([a.trust_record(), b.trust_record()])
        self.start(a, b, c)
        self.wait_connected(a, b)
        self.assertIsNone(a.find_log(r"Connected to peer gamma"))

        # Another process (here: the test, as `pair` would) adds gamma to alpha's trust.json.
        mark_a, mark_b = a.mark(), b.mark()
        a.write_trust(a.read_trust() + [c.trust_record()])
        t0 = time.monotonic()
        a.wait_log(r"Trust gossip: learned 1 new network member\(s\), connecting$", 15, since=mark_a)
        report("alpha picked up the trust file change", time.monotonic() - t0)
        self.wait_connected(a, c, since_a=mark_a)

        # alpha's roster carries gamma to beta, which then connects to gamma too.
        b.wait_log(r"Trust gossip: learned 1 new network member\(s\), connecting$", 20, since=mark_b)
        harness.wait_for(lambda: any(d["device_id"] == c.device_id for d in b.read_trust()), 10,
                         what="beta's trust.json to list gamma")
        self.wait_connected(b, c, since_a=mark_b)


if __name__ == "__main__":
    harness.main()
