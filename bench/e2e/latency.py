#!/usr/bin/python3
"""Copy-to-paste latency between two devices (network namespaces with their own X servers).

For a short text and a 5 MB image: the time from starting `xclip -i` on alpha's display until
`xclip -o` on beta's display returns the same bytes, median and 95th percentile over N copies.
The baseline, measured in the same run the same way, is a copy and paste on one display
without the service.

Run as root after building:  bench/e2e/latency.py [--binary PATH] [--copies 50]"""

import argparse
import os
import statistics
import struct
import sys
import time
import types
import zlib

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "tests", "system"))

import e2e_util as eu  # noqa: E402
import harness  # noqa: E402


def random_png(nbytes, seed):
    """A valid PNG of about nbytes whose pixels are random (incompressible)."""
    w = 1024
    h = max(1, nbytes // (w * 3))
    rows = bytearray()
    rnd = os.urandom(w * 3 * h)
    for y in range(h):
        rows.append(0)
        rows += rnd[y * w * 3:(y + 1) * w * 3]
    rows[1:9] = struct.pack(">Q", seed)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 1)) + chunk(b"IEND", b""))


def copy_to_paste(src, dst, data, target, timeout=60):
    """Seconds from starting the copy on src until a paste on dst returns data."""
    t0 = time.perf_counter()
    src.copy(data, target, wait=False)
    deadline = t0 + timeout
    while time.perf_counter() < deadline:
        if dst.paste(target) == data:
            return time.perf_counter() - t0
    raise RuntimeError("no paste within %ds" % timeout)


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]


def summary(xs):
    return statistics.median(xs) * 1000, pct(xs, 95) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary")
    ap.add_argument("--copies", type=int, default=50)
    args = ap.parse_args()
    why = eu.skip_reason("xclip", "xwininfo")
    if why:
        sys.exit("cannot run: " + why)
    b = args.binary or os.environ.get("FERROVANE_BIN") or os.path.join(TOP, "build", "ferrovane")
    harness._binary = os.path.abspath(b)
    harness.binary()

    h = harness.Harness("latency")
    try:
        a, b = eu.connected_pair(h)
        ca, cb = eu.Clipboard(a), eu.Clipboard(b)
        # The baseline display has no service on it: xclip serves one large (INCR) reader at a
        # time, so a paste beside the service's own read of the same copy would stall.
        x = harness.Xvfb(os.path.join(h.tmp, "xvfb-baseline.log"))
        h.xservers.append(x)
        cx = eu.Clipboard(types.SimpleNamespace(name="baseline", display=x))
        kinds = [("text, %d bytes" % len("latency probe 0000"), None,
                  lambda i: ("latency probe %04d" % i).encode())]
        images = [random_png(5 * 1000 * 1000, i) for i in range(2)]
        kinds.append(("image, %.1f MB PNG" % (len(images[0]) / 1e6), "image/png",
                      lambda i: images[i % 2]))
        print("copy-to-paste latency over %d copies (median / 95th percentile)" % args.copies)
        for name, target, make in kinds:
            remote, local = [], []
            for i in range(args.copies):
                # Alternate the two measurements so that load changes hit both alike.
                local.append(copy_to_paste(cx, cx, make(2 * i), target))
                remote.append(copy_to_paste(ca, cb, make(2 * i + 1), target))
            rm, rp = summary(remote)
            lm, lp = summary(local)
            print("  %-22s alpha -> beta   %8.1f ms / %8.1f ms" % (name, rm, rp))
            print("  %-22s one display     %8.1f ms / %8.1f ms  (baseline)" % ("", lm, lp))
            print("  %-22s ratio           %8.2f    / %8.2f" % ("", rm / lm, rp / lp))
        for c in (ca, cb, cx):
            c.close()
    finally:
        h.close()


if __name__ == "__main__":
    main()
