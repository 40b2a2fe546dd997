"""The service's local state as a new user gets it: first start, the files it
creates, a restart, and start-up with damaged state."""

import json
import os
import signal
import socket
import stat

import harness

BANNER = r'Started: device="(?P<name>(?:[^"\\]|\\.)*)" id=(?P<id>[0-9a-f]{16}) port=(?P<port>\d+) paired=(?P<paired>\d+)'


def default_config_bytes(device_name):
    fields = [
        ("device_name", device_name), ("port", 48512), ("paused", False), ("file_size_cap_mb", 100),
        ("sync_text", True), ("sync_image", True), ("sync_files", True), ("kvm_enabled", False),
        ("kvm_side", "right"), ("kvm_master", False), ("kvm_switch_delay_ms", 0),
        ("kvm_corner_size", 0), ("kvm_swap_modifiers", False), ("kvm_sensitivity", 0),
    ]
    body = ",\n".join("  %s: %s" % (json.dumps(k), json.dumps(v, ensure_ascii=False)) for k, v in fields)
    return ("{\n" + body + "\n}").encode()


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class FirstStartTest(harness.SystemTestCase):
    def new_device(self, h, name):
        # In a namespace of its own the default port cannot collide with anything;
        # without root the device gets a free port instead.
        if harness.netns_skip_reason() is None:
            return h.add_device(name, lone_netns=True), []
        return h.add_device(name), ["--port", str(harness.free_port())]

    def test_first_start_creates_state_and_restart_keeps_identity(self):
        h = self.make_harness()
        dev, port_args = self.new_device(h, "first")
        self.assertFalse(os.path.exists(dev.config_dir))

        dev.start(["run", "--no-ui"] + port_args)
        banner = dev.wait_log(BANNER, timeout=30)
        dev.wait_log(r"Interface language: en$")

        # Directory and files, with their permission bits.
        self.assertEqual(mode(dev.config_dir), 0o700)
        for f in ("config.json", "cert.pem", "key.pem", "ferrovane.log"):
            self.assertTrue(os.path.exists(dev.path(f)), f)
            self.assertEqual(mode(dev.path(f)), 0o600, f)
        with open(dev.path("config.json"), "rb") as f:
            self.assertEqual(f.read(), default_config_bytes(socket.gethostname() or "Ferrovane-linux"))
        self.assertFalse(os.path.exists(dev.path("ui-url")), "--no-ui writes no ui-url")
        with open(dev.path("cert.pem")) as f:
            pem = f.read()
        self.assertTrue(pem.startswith("-----BEGIN CERTIFICATE-----\n"))
        with open(dev.path("key.pem")) as f:
            self.assertTrue(f.read().startswith("-----BEGIN PRIVATE KEY-----\n"))

        # The banner's id is the prefix of the public-key fingerprint.
        self.assertEqual(banner["id"], dev.device_id)
        self.assertEqual(banner["name"], socket.gethostname())
        self.assertEqual(banner["port"], port_args[1] if port_args else "48512")
        self.assertEqual(banner["paired"], "0")

        # SIGTERM: "Stopped" and status 0.
        self.assertEqual(dev.stop(signal.SIGTERM), 0)
        dev.wait_log(r"\[ferrovane\] Stopped$")
        output = [l for l in dev.log_text(dev.mark_start).splitlines()]
        self.assertTrue(output)
        for line in output:
            self.assertRegex(line, harness.LOG_LINE)
        with open(dev.path("ferrovane.log"), encoding="utf-8") as f:
            logged = f.read().splitlines()
        self.assertTrue(any("Started: " in l for l in logged), "the banner reaches the log file")
        self.assertTrue(logged[-1].endswith("[ferrovane] Stopped"), logged[-1])
        for line in logged:
            self.assertRegex(line, harness.LOG_LINE)

        # Second start, with a name override that needs quoting: same id, the override shows in
        # the banner and is not written to config.json; the state files are not rewritten.
        state = harness.snapshot_dir(dev.config_dir)
        dev.start(["run", "--no-ui", "--name", 'Desk "A"'] + port_args)
        banner2 = dev.wait_log(BANNER)
        self.assertEqual(banner2["id"], banner["id"])
        self.assertEqual(banner2["name"], r'Desk \"A\"')
        self.assertEqual(dev.stop(), 0)
        after = harness.snapshot_dir(dev.config_dir)
        for f in ("config.json", "cert.pem", "key.pem"):
            self.assertEqual(after[f], state[f], f + " changed on the second start")
        self.assertTrue(after["ferrovane.log"][0].startswith(state["ferrovane.log"][0]),
                        "the log file is appended to")


class BadStateTest(harness.SystemTestCase):
    """Damaged state ends start-up with a fatal line and status 1 and is never overwritten."""

    def damage_cases(self):
        def write(name, data):
            def f(dev):
                with open(dev.path(name), "wb") as fh:
                    fh.write(data)
            return f

        def truncate_cert(dev):
            with open(dev.path("cert.pem"), "rb") as fh:
                data = fh.read()
            with open(dev.path("cert.pem"), "wb") as fh:
                fh.write(data[:len(data) // 2])

        def remove_key(dev):
            os.remove(dev.path("key.pem"))

        return [
            ("config not JSON", write("config.json", b'{"device_name": "x",'), r"Failed to load config: \S"),
            ("config wrong type", write("config.json", b'{"port": "48512"}'), r"Failed to load config: \S"),
            ("config array", write("config.json", b"[1, 2]"), r"Failed to load config: \S"),
            ("trust not JSON", write("trust.json", b"[{\"device_id\": "), r"Failed to load trust store: \S"),
            ("trust wrong shape", write("trust.json", b'{"device_id": "0123456789abcdef"}'), r"Failed to load trust store: \S"),
            ("damaged cert", truncate_cert, r"Failed to load device identity: \S"),
            ("cert without key", remove_key, r"Failed to load device identity: \S"),
        ]

    def test_fatal_and_untouched(self):
        h = self.make_harness()
        for label, damage, message in self.damage_cases():
            with self.subTest(case=label):
                dev = h.add_device(label.replace(" ", "-"))
                dev.init_state()
                damage(dev)
                before = harness.snapshot_dir(dev.config_dir)
                for args in (["run", "--no-ui", "--port", str(harness.free_port())], ["devices"]):
                    r = dev.run(args, timeout=30)
                    err = r.stderr.decode("utf-8", "replace")
                    self.assertEqual(r.returncode, 1, "%s: %s" % (args[0], err))
                    self.assertRegex(err, r"(?m)^" + harness.LOG_LINE.pattern[1:] + message)
                    self.assertNotIn("Started: ", err)
                    self.assertEqual(harness.snapshot_dir(dev.config_dir), before,
                                     "%s rewrote or created state files" % args[0])


if __name__ == "__main__":
    harness.main()
