"""The kvm command's usage errors, `kvm target` listening and stopping, and `run --kvm`
starting the keyboard/mouse manager beside the engine."""

import os
import signal
import unittest

import harness

SKIP = harness.netns_skip_reason()
USAGE = "Usage: ferrovane kvm target | ferrovane kvm controller <peer IP>"


@unittest.skipIf(SKIP, SKIP)
class KVMCommandTest(harness.SystemTestCase):
    def test_usage_errors(self):
        with harness.Harness("kvm") as h:
            dev = h.add_device("desk", lone_netns=True)
            cases = [
                ([], 2, USAGE),
                (["controller"], 2, USAGE),
                (["bogus"], 2, "Unknown kvm subcommand: bogus"),
                (["controller", "192.0.2.9", "--side", "up"], 1,
                 "Unknown side: up (expected left|right|top|bottom)"),
                (["controller", "192.0.2.9", "--peer-w", "1920"], 2, "flag provided but not defined"),
            ]
            for args, status, text in cases:
                r = dev.run(["kvm"] + args)
                self.assertEqual(r.returncode, status, (args, r.stderr))
                self.assertIn(text, r.stderr.decode(), args)
                if not args:
                    # `kvm` alone stops before loading anything: no state is created.
                    self.assertFalse(os.path.exists(dev.config_dir))

    def test_target_and_run_with_kvm(self):
        with harness.Harness("kvm") as h:
            dev = h.add_device("desk", lone_netns=True)
            dev.init_state()
            dev.start(["kvm", "target"])
            dev.wait_log(r"KVM target listening on :48514 \(paired peers only\)")
            dev.stop(sig=signal.SIGINT)
            self.assertEqual(dev.proc.returncode, 0)
            self.assertNotIn("KVM listen failed", dev.log_text())

            port = harness.free_port()
            dev.start(["run", "--no-ui", "--kvm", "--port", str(port)])
            dev.wait_log(r"KVM \(helper\) target listening on :%d" % (port + 2))
            dev.wait_log(r"KVM: this machine is a client")
            dev.stop()
            self.assertEqual(dev.proc.returncode, 0)


if __name__ == "__main__":
    harness.main()
