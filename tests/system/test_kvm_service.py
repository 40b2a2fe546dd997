"""Keyboard/mouse sharing in the running service: two devices on a link agree on a keyboard
master chosen on one settings page, and the master reports why it cannot capture input on a
machine without readable input devices, while both keep serving the KVM port."""

import json
import unittest

import e2e_util as e2e
import harness

SKIP = e2e.skip_reason("curl")


@unittest.skipIf(SKIP, SKIP)
class KVMServiceTest(harness.SystemTestCase):
    def test_master_choice_spreads_and_capture_error_shows(self):
        with harness.Harness("kvms") as h:
            a = e2e.new_device(h, "alpha", display=False, kvm_enabled=True)
            b = e2e.new_device(h, "beta", display=False, kvm_enabled=True)
            h.trust_each_other([a, b])
            for d in (a, b):
                d.start(["run"])
            e2e.wait_connected(a, b)
            for d in (a, b):
                d.wait_log(r"KVM \(helper\) target listening on :48514")
                d.wait_log(r"KVM: this machine is a client")
                d.wait_log(r"Settings: ")
            base_a, tok_a = harness.settings_address(a)
            base_b, tok_b = harness.settings_address(b)

            # Make alpha the keyboard master on alpha's page.
            code, body = harness.http(a, base_a + "api/settings", tok_a)
            self.assertEqual(code, 200, body)
            s = json.loads(body)
            self.assertEqual(s["kvm_enabled"], True)
            s["kvm_master_id"] = a.device_id
            code, body = harness.http(a, base_a + "api/settings", tok_a, "PUT", json.dumps(s))
            self.assertEqual((code, json.loads(body)), (200, {"need_restart": False, "ok": True}))

            # Beta adopts the agreement over the sync connection.
            def b_master():
                code, body = harness.http(b, base_b + "api/settings", tok_b)
                return code == 200 and json.loads(body).get("kvm_master_id") == a.device_id
            harness.wait_for(b_master, 30, what="beta adopts alpha as master")

            # Alpha starts its controller; with no readable input device the capture fails and
            # the status says why.
            def capture_error():
                code, body = harness.http(a, base_a + "api/status", tok_a)
                return code == 200 and json.loads(body).get("kvm_capture_error", "")
            harness.wait_for(capture_error, 30, what="capture error in alpha's status")
            self.assertIn("KVM: cannot capture local keyboard/mouse", a.log_text())
            code, body = harness.http(b, base_b + "api/status", tok_b)
            self.assertNotIn("kvm_capture_error", json.loads(body))
            for d in (a, b):
                self.assertIn(":48514", d.ns_run(["ss", "-Hltn"]))


if __name__ == "__main__":
    harness.main()
