#!/usr/bin/python3
"""Throughput of a copied file from one device to another (network namespaces on a bridge),
against raw TLS 1.3 between the same namespaces (openssl s_client -> s_server) and against
sha256sum of the same file, all measured in this run; plus the receiver's peak memory growth.

The transfer is timed from the copy (xclip offering the file on alpha's display) until beta
logs that it received the files, i.e. after they were verified and put on its clipboard.

Run as root after building:  bench/e2e/filecopy.py [--binary PATH] [--mib 1024]"""

import argparse
import os
import re
import subprocess
import sys
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "tests", "system"))

import e2e_util as eu  # noqa: E402
import harness  # noqa: E402

TLS_PORT = 4433


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        m = re.search(r"^%s:\s+(\d+) kB" % key, f.read(), re.M)
    return int(m.group(1))


def raw_tls(a, b, path, size):
    """Seconds for openssl s_client in alpha's namespace to send the file to s_server in beta's,
    until s_server has handed out every byte."""
    # s_server's standard input stays open (at its end it would close the connection); its
    # output is counted here.
    server = subprocess.Popen(
        ["ip", "netns", "exec", b.netns, "openssl", "s_server", "-tls1_3", "-quiet", "-naccept",
         "1", "-accept", str(TLS_PORT), "-cert", b.path("cert.pem"), "-key", b.path("key.pem")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        preexec_fn=harness._die_with_parent)
    got = [0]

    def count():
        for piece in iter(lambda: server.stdout.read1(1 << 20), b""):
            got[0] += len(piece)

    reader = threading.Thread(target=count, daemon=True)
    reader.start()
    try:
        harness.wait_for(lambda: eu.listening(b, TLS_PORT), 30, what="s_server to listen")
        t0 = time.perf_counter()
        with open(path, "rb") as f:
            # -nocommands: the file's bytes are data, not s_client's one-letter commands.
            subprocess.run(["ip", "netns", "exec", a.netns, "openssl", "s_client", "-tls1_3",
                            "-quiet", "-no_ign_eof", "-nocommands", "-connect",
                            "%s:%d" % (b.addr, TLS_PORT)],
                           stdin=f, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=600)
        reader.join(600)
        dt = time.perf_counter() - t0
    finally:
        if server.poll() is None:
            server.kill()
        server.wait()
        server.stdin.close()
        server.stdout.close()
    if got[0] != size:
        raise RuntimeError("s_server received %d of %d bytes" % (got[0], size))
    return dt


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary")
    ap.add_argument("--mib", type=int, default=1024)
    args = ap.parse_args()
    why = eu.skip_reason("xclip", "openssl", "sha256sum")
    if why:
        sys.exit("cannot run: " + why)
    b = args.binary or os.environ.get("FERROVANE_BIN") or os.path.join(TOP, "build", "ferrovane")
    harness._binary = os.path.abspath(b)
    harness.binary()
    size = args.mib * 1024 * 1024

    h = harness.Harness("filecopy")
    try:
        cap = {"file_size_cap_mb": args.mib + 1}
        a, b = eu.connected_pair(h, a_settings=cap, b_settings=cap)
        ca = eu.Clipboard(a)
        path = eu.write_random(os.path.join(h.tmp, "payload.bin"), size)

        # sha256sum reads the file once (from the page cache, like the sender).
        t0 = time.perf_counter()
        subprocess.run(["sha256sum", path], stdout=subprocess.DEVNULL, check=True)
        t_sha = time.perf_counter() - t0

        t_tls = raw_tls(a, b, path, size)

        pid = b.proc.pid
        with open("/proc/%d/comm" % pid) as f:
            assert f.read().strip() == "ferrovane"
        rss0, hwm0 = status_kib(pid, "VmRSS"), status_kib(pid, "VmHWM")
        mark = b.mark()
        t0 = time.perf_counter()
        ca.copy_files([path])
        b.wait_log(r"Received remote file\(s\) ← %s \(1 file\(s\)\)$" % a.device_id, 600,
                   since=mark, watch=(a,))
        t_fv = time.perf_counter() - t0
        hwm1 = status_kib(pid, "VmHWM")
        got = eu.transfer_dirs(b)[-1]
        ok = os.path.getsize(os.path.join(got, "payload.bin")) == size
        ca.close()

        mib = size / 1048576
        print("copied file of %d MiB, alpha -> beta" % args.mib)
        print("  ferrovane (copy to verified paste)  %8.1f MiB/s  %6.2f s%s" % (
            mib / t_fv, t_fv, "" if ok else "  (SIZE MISMATCH)"))
        print("  raw TLS 1.3, openssl CLI           %8.1f MiB/s  %6.2f s  (baseline)" % (
            mib / t_tls, t_tls))
        print("  sha256sum of the file              %8.1f MiB/s  %6.2f s  (baseline)" % (
            mib / t_sha, t_sha))
        print("  ratio to raw TLS throughput         %8.2f" % (t_tls / t_fv))
        print("  ratio to sha256sum throughput       %8.2f" % (t_sha / t_fv))
        print("  receiver peak RSS growth            %8.1f MiB (VmHWM %d -> %d KiB, VmRSS before %d KiB)" % (
            (hwm1 - rss0) / 1024, hwm0, hwm1, rss0))
    finally:
        h.close()


if __name__ == "__main__":
    main()
