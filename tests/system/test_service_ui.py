"""The running service's settings page address, its API, the settings command and the update check.

The device runs in a namespace of its own with only loopback, next to a small HTTP server that
plays the update endpoint."""

import json
import os
import re
import stat
import subprocess
import sys
import unittest

import harness

SKIP = harness.netns_skip_reason()
PY = "/usr/bin/python3"

VERSION_DOC = {
    "version": "v9.9.9",
    "released_at": "2026-12-01",
    "release_notes_url": "http://127.0.0.1/notes",
    "download": {"linux_deb": "http://127.0.0.1/ferrovane_9.9.9_amd64.deb", "darwin": "x"},
    "notes": {"en": "x"},
}

# An HTTP server that answers /version.json and counts the requests in a file.
SERVER = r"""
import http.server, sys
doc, count = sys.argv[2], sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(count, "a") as f:
            f.write(self.headers.get("User-Agent", "") + "\n")
        body = open(doc, "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
"""


@unittest.skipIf(SKIP, SKIP)
class ServiceUITest(harness.SystemTestCase):
    def endpoint(self, h, dev):
        root = os.path.join(h.tmp, "updates")
        os.makedirs(root, exist_ok=True)
        doc = os.path.join(root, "version.json")
        with open(doc, "w") as f:
            json.dump(VERSION_DOC, f)
        count = os.path.join(root, "requests")
        open(count, "w").close()
        port = harness.free_port()
        proc = subprocess.Popen(["ip", "netns", "exec", dev.netns, PY, "-c", SERVER, str(port), doc, count],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        url = "http://127.0.0.1:%d/version.json" % port
        harness.wait_for(lambda: self.get(dev, url)[0] == 200, 20, what="update server")
        open(count, "w").close()
        return url, count

    def get(self, dev, url, token=None, method="GET"):
        return harness.http(dev, url, token, method)

    def test_settings_page_api_and_update_check(self):
        with harness.Harness("ui") as h:
            dev = h.add_device("desk", lone_netns=True)
            url, count = self.endpoint(h, dev)
            dev.extra_env.update({"FERROVANE_UPDATE_URL": url,
                                  "FERROVANE_TEST_TIMING": harness.TEST_TIMING + ",update=300"})
            dev.start(["run", "--port", str(harness.free_port())])
            shown = dev.wait_log(r"Settings: (\S+)").group(1)
            # The log shows the address without its token; the file holds the whole address.
            self.assertRegex(shown, r"^http://127\.0\.0\.1:\d+/$")
            ui_url = dev.path("ui-url")
            self.assertEqual(stat.S_IMODE(os.stat(ui_url).st_mode), 0o600)
            full = open(ui_url).read()
            m = re.fullmatch(re.escape(shown) + r"\?token=([0-9a-f]{48})", full)
            self.assertTrue(m, full)
            token = m.group(1)
            self.assertEqual(open(dev.path("ui-token")).read(), token)

            code, _ = self.get(dev, shown + "api/status")
            self.assertEqual(code, 401)
            dev.wait_log(r"New version v9\.9\.9 available — download http://127\.0\.0\.1/ferrovane_9\.9\.9_amd64\.deb")
            self.assertEqual(open(count).read().splitlines()[0], "Ferrovane/linux (amd64)")
            code, body = self.get(dev, shown + "api/status", token)
            self.assertEqual(code, 200, body)
            st = json.loads(body)
            self.assertEqual(st["device_id"], dev.device_id)
            self.assertEqual(st["version"], "0.8.1")
            self.assertEqual(st["update_available"]["version"], "9.9.9")
            self.assertEqual(st["peers"], [])

            # The settings command prints the address and hands it to xdg-open.
            bindir = os.path.join(h.tmp, "bin")
            os.makedirs(bindir)
            opened = os.path.join(h.tmp, "opened")
            with open(os.path.join(bindir, "xdg-open"), "w") as f:
                f.write("#!/bin/sh\nprintf '%%s' \"$1\" > %s\n" % opened)
            os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
            r = dev.run(["settings"], env={"PATH": bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.decode(), "Settings: %s\n" % full)
            harness.wait_for(lambda: os.path.exists(opened) and open(opened).read() == full, 10,
                             what="xdg-open called")

            # The page's shutdown request ends the service like a signal does.
            code, body = self.get(dev, shown + "api/shutdown", token, method="POST")
            self.assertEqual((code, body), (200, '{"ok":true}\n'))
            harness.wait_for(lambda: not dev.running(), 20, what="service stopped")
            self.assertEqual(dev.proc.returncode, 0)
            dev.wait_log(r"Stopped")

            # Stopped within the first half minute: the endpoint is never asked.
            os.unlink(ui_url)
            open(count, "w").close()
            dev.extra_env["FERROVANE_TEST_TIMING"] = harness.TEST_TIMING
            dev.start(["run", "--no-ui", "--port", str(harness.free_port())])
            dev.wait_log(r"Started: ", since=dev.mark_start)
            dev.stop()
            self.assertEqual(open(count).read(), "")
            self.assertFalse(os.path.exists(ui_url))  # --no-ui writes no address


if __name__ == "__main__":
    harness.main()
