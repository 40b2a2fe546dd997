"""Pairing from the terminal between devices in their own namespaces: `pair show` on one,
`pair connect` with the PIN on the other, while the services run or not; and the roster
bringing a newly paired device to the rest of the group."""

import unittest

import e2e_util as eu
import harness

SKIP = eu.skip_reason()
CONNECT_TIMEOUT = 30


def success(peer):
    return "✅ Successfully paired with %s (%s).\n" % (peer.label, peer.device_id)


@unittest.skipIf(SKIP, SKIP)
class PairingE2ETest(harness.SystemTestCase):
    def show(self, dev):
        s = eu.PairShow(dev)
        self.addCleanup(s.close)
        return s

    def trusted_ids(self, dev):
        return {d["device_id"]: d for d in dev.read_trust()}

    def pair(self, shower, connector):
        """Runs both commands to their end; returns (show's stdout, connect's stdout)."""
        s = self.show(shower)
        pin = s.pin()
        r = eu.pair_connect(connector, shower, (pin + "\n").encode())
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(s.wait(), 0, s.err.decode())
        return s.out.decode(), r.stdout.decode()

    def test_running_services_connect_after_pairing_by_command(self):
        h = self.make_harness()
        a = eu.new_device(h, "alpha", display=False)
        b = eu.new_device(h, "beta", display=False)
        eu.start(a, b)

        show_out, connect_out = self.pair(a, b)
        self.assertIn("Waiting for the other device to connect (180s timeout)…\n", show_out)
        self.assertIn("Likely local IPs: %s\n" % a.addr, show_out)
        self.assertTrue(show_out.endswith(success(b)), show_out)
        self.assertTrue(connect_out.startswith(
            "Connecting to %s:%d …\nEnter the PIN shown on the other device: " % (
                a.addr, eu.PAIR_PORT)), connect_out)
        self.assertTrue(connect_out.endswith(success(a)), connect_out)

        for dev, peer in ((a, b), (b, a)):
            rec = self.trusted_ids(dev).get(peer.device_id)
            self.assertIsNotNone(rec, "%s does not trust %s" % (dev.name, peer.name))
            self.assertEqual((rec["name"], rec["fingerprint"], rec["platform"]),
                             (peer.label, peer.fingerprint, "linux"))
            self.assertGreater(rec["paired_at"], 0)

        # The services were not restarted: they pick the new trust up and connect.
        eu.wait_connected(a, b, timeout=CONNECT_TIMEOUT)
        self.assertEqual(eu.count(a, r"Started: "), 1)
        self.assertEqual(eu.count(b, r"Started: "), 1)

    def test_failed_pairing_leaves_both_trust_stores_alone(self):
        h = self.make_harness()
        a = eu.new_device(h, "alpha", display=False)
        b = eu.new_device(h, "beta", display=False)
        c = eu.new_device(h, "gamma", display=False)
        # Both already trust someone, so that a rewrite would show.
        h.trust_each_other([a, c])
        b.write_trust([c.trust_record()])
        before = {d.name: eu.read_trust_bytes(d) for d in (a, b)}

        for case, pin_input, message in [
                ("wrong PIN", None, "Pairing failed: incorrect PIN or untrusted peer"),
                ("input closed at the prompt", b"", "No PIN entered")]:
            with self.subTest(case):
                s = self.show(a)
                pin = s.pin()
                if pin_input is None:
                    pin_input = ("%06d\n" % ((int(pin) + 1) % 1000000)).encode()
                r = eu.pair_connect(b, a, pin_input)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(message, r.stderr.decode())
                self.assertTrue(r.stdout.decode().endswith(
                    "Enter the PIN shown on the other device: "), r.stdout)
                self.assertEqual(s.wait(), 1, s.out)
                self.assertNotIn("Successfully paired", s.out.decode())
                for d in (a, b):
                    self.assertEqual(eu.read_trust_bytes(d), before[d.name], d.name)

    def test_member_paired_with_one_device_reaches_the_others(self):
        # alpha and beta form a group; gamma pairs with beta only.
        h = self.make_harness()
        a = eu.new_device(h, "alpha", display=False)
        b = eu.new_device(h, "beta", display=False)
        c = eu.new_device(h, "gamma", display=False)
        h.trust_each_other([a, b])
        eu.start(a, b, c)
        eu.wait_connected(a, b)
        mark_a = a.mark()

        _, connect_out = self.pair(b, c)
        # gamma learned alpha from beta's roster during the exchange.
        self.assertIn("🔗 Joined the peer's network; auto-trusted 1 existing member(s).\n",
                      connect_out)
        self.assertEqual(set(self.trusted_ids(c)), {a.device_id, b.device_id})

        # beta's service tells alpha, which trusts gamma and connects to it.
        a.wait_log(r"Trust gossip: learned 1 new network member\(s\), connecting$",
                   CONNECT_TIMEOUT, since=mark_a)
        self.assertEqual(self.trusted_ids(a)[c.device_id]["fingerprint"], c.fingerprint)
        eu.wait_connected(a, c, since_a=mark_a, timeout=CONNECT_TIMEOUT)
        eu.wait_connected(b, c, timeout=CONNECT_TIMEOUT)


if __name__ == "__main__":
    harness.main()
