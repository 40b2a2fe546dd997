"""The Debian package built from the tested binary: its metadata, its files, and that the
packaged program runs."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

import harness

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


@unittest.skipIf(shutil.which("dpkg-deb") is None, "dpkg-deb is missing")
class PackageTest(unittest.TestCase):
    def test_package_contents_and_binary(self):
        build = os.path.dirname(harness.binary())
        out = tempfile.mkdtemp(prefix="ferrovane-deb-")
        self.addCleanup(shutil.rmtree, out)
        deb = subprocess.run([os.path.join(TOP, "scripts", "package-deb"), build, out], check=True,
                             stdout=subprocess.PIPE, text=True, timeout=300).stdout.strip()
        self.assertEqual(os.path.basename(deb), "ferrovane_0.8.1_amd64.deb")

        def field(name):
            return subprocess.run(["dpkg-deb", "-f", deb, name], check=True, stdout=subprocess.PIPE,
                                  text=True).stdout.strip()
        self.assertEqual(field("Package"), "ferrovane")
        self.assertEqual(field("Version"), "0.8.1")
        depends = field("Depends")
        for lib in ("libssl3", "libsodium23", "libxcb1", "libcurl4"):
            self.assertIn(lib, depends)

        root = os.path.join(out, "root")
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        expected = {
            "usr/bin/ferrovane": 0o755,
            "usr/lib/systemd/user/ferrovane.service": 0o644,
            "usr/share/ferrovane/70-ferrovane-input-capture.rules": 0o644,
            "usr/share/applications/ferrovane.desktop": 0o644,
        }
        for path, mode in expected.items():
            st = os.stat(os.path.join(root, path))
            self.assertEqual(stat.S_IMODE(st.st_mode), mode, path)
        with open(os.path.join(root, "usr/lib/systemd/user/ferrovane.service")) as f:
            self.assertIn("ExecStart=/usr/bin/ferrovane run", f.read())
        # The packaged (stripped) program runs.
        r = subprocess.run([os.path.join(root, "usr/bin/ferrovane"), "version"], stdout=subprocess.PIPE,
                           timeout=30)
        self.assertEqual(r.stdout, b"ferrovane 0.8.1\n")


if __name__ == "__main__":
    harness.main()
