"""Copied files between two running devices: offered on one device's clipboard as
x-special/gnome-copied-files, streamed into the other's cache and offered there."""

import os
import re
import unittest

import e2e_util as eu
import harness

SKIP = eu.skip_reason("xclip", "tc")
GNOME = "x-special/gnome-copied-files"


def files_received(origin, n):
    return r"Received remote file\(s\) ← %s \(%d file\(s\)\)$" % (origin.device_id, n)


@unittest.skipIf(SKIP, SKIP)
class FilesE2ETest(harness.SystemTestCase):
    def clip(self, dev):
        c = eu.Clipboard(dev)
        self.addCleanup(c.close)
        return c

    def source_dir(self, h):
        d = os.path.join(h.tmp, "src")
        os.makedirs(d, exist_ok=True)
        return d

    def offered_paths(self, clip):
        raw = clip.paste(GNOME)
        self.assertIsNotNone(raw, "nothing offered as %s" % GNOME)
        return eu.parse_gnome_files(raw)

    def test_files_land_in_the_cache_and_on_the_clipboard(self):
        h = self.make_harness()
        a, b = eu.connected_pair(h)
        ca, cb = self.clip(a), self.clip(b)
        src = self.source_dir(h)
        # Three full chunks and a short one; a name that needs escaping in a URI; an empty file.
        paths = [eu.write_random(os.path.join(src, "report one.bin"), 3 * 262144 + 1000),
                 os.path.join(src, "notes.md"), os.path.join(src, "empty.dat")]
        with open(paths[1], "w") as f:
            f.write("# notes\n\nsome text ✓\n")
        open(paths[2], "wb").close()
        total = sum(os.path.getsize(p) for p in paths)

        ca.copy_files(paths)
        a.wait_log(r"File copy → streaming 3 file\(s\) \(%d bytes\) to 1 peer\(s\)$" % total)
        b.wait_log(files_received(a, 3), eu.SYNC_TIMEOUT, watch=(a,))

        dirs = eu.transfer_dirs(b)
        self.assertEqual(len(dirs), 1, dirs)
        names = [os.path.basename(p) for p in paths]
        self.assertEqual(sorted(os.listdir(dirs[0])), sorted(names))
        for p in paths:
            got = os.path.join(dirs[0], os.path.basename(p))
            self.assertEqual(eu.sha256_file(got), eu.sha256_file(p), got)
        self.assertEqual(os.path.getsize(os.path.join(dirs[0], "empty.dat")), 0)

        # beta's clipboard names its local copies, in the order they were copied.
        cb_paths = harness.wait_for(lambda: cb.paste(GNOME) and self.offered_paths(cb), 10,
                                    what="beta to offer the files")
        self.assertEqual(cb_paths, [os.path.join(dirs[0], n) for n in names])
        uri_list = cb.paste("text/uri-list").decode()
        self.assertIn("report%20one.bin\r\n", uri_list)

        # The files were neither sent as a clip nor streamed back from beta.
        self.assertEqual(eu.count(a, r"Local copy → broadcast"), 0)
        self.assertEqual(eu.count(b, r"File copy → streaming|Local copy → broadcast"), 0)

    def test_files_over_the_cap_arrive_as_their_names(self):
        h = self.make_harness()
        a, b = eu.connected_pair(h, a_settings={"file_size_cap_mb": 1})
        ca, cb = self.clip(a), self.clip(b)
        src = self.source_dir(h)
        paths = [eu.write_random(os.path.join(src, n), 800 * 1024)
                 for n in ("big one.bin", "big two.bin")]

        ca.copy_files(paths)
        a.wait_log(r"Total size %d exceeds the cap; falling back to filename text$" % (1600 * 1024))
        cb.wait_paste("big one.bin\nbig two.bin", watch=(a,))
        self.assertEqual(eu.transfer_dirs(b), [])
        self.assertNotIn(GNOME, cb.targets())

    def test_newer_copies_during_a_large_transfer(self):
        # A shaped link makes the 200 MB transfer last a few seconds.
        h = self.make_harness()
        cap = {"file_size_cap_mb": 300}
        a, b = eu.connected_pair(h, a_settings=cap, b_settings=cap)
        ca, cb = self.clip(a), self.clip(b)
        eu.limit_rate(a, "400mbit")
        src = self.source_dir(h)
        big = eu.write_random(os.path.join(src, "big.bin"), 200 * 1024 * 1024)
        small = os.path.join(src, "small.txt")
        with open(small, "w") as f:
            f.write("small file\n")

        def arriving():
            dirs = eu.transfer_dirs(b)
            return [d for d in dirs if os.path.exists(os.path.join(d, "big.bin.part"))]

        # A text copied while the files stream in wins on beta's clipboard; the transfer still
        # completes into the cache, but its files are not pasted over the newer text.
        ca.copy_files([big])
        first = harness.wait_for(arriving, eu.SYNC_TIMEOUT, what="the large transfer to start")[0]
        ca.copy("text copied during the transfer")
        cb.wait_paste("text copied during the transfer", watch=(a,))
        harness.wait_for(lambda: os.listdir(first) == ["big.bin"], 120,
                         what="the large transfer to finish verified")
        self.assertEqual(eu.sha256_file(os.path.join(first, "big.bin")), eu.sha256_file(big))
        self.assertEqual(cb.paste(), b"text copied during the transfer")
        self.assertIsNone(b.find_log(r"Received remote file\(s\)"))

        # Newer files copied during a transfer stop it: the partial directory goes away and
        # the newer files are the ones pasted.
        mark_a = a.mark()
        ca.copy_files([big])
        a.wait_log(r"File copy → streaming 1 file\(s\)", since=mark_a)
        second = harness.wait_for(lambda: [d for d in arriving() if d != first], eu.SYNC_TIMEOUT,
                                  what="the second large transfer to start")[0]
        ca.copy_files([small])
        b.wait_log(files_received(a, 1), eu.SYNC_TIMEOUT, watch=(a,))
        harness.wait_for(lambda: not os.path.exists(second), 30,
                         what="the stopped transfer's directory to go")
        dirs = eu.transfer_dirs(b)
        self.assertEqual(len(dirs), 2, dirs)
        self.assertIn(first, dirs)
        newest = [d for d in dirs if d != first][0]
        self.assertEqual(os.listdir(newest), ["small.txt"])
        self.assertEqual(self.offered_paths(cb), [os.path.join(newest, "small.txt")])
        self.assertEqual(eu.count(b, r"Received remote file\(s\)"), 1)


if __name__ == "__main__":
    harness.main()
