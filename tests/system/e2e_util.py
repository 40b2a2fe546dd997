"""Helpers for the end-to-end tests on top of harness.py: devices on the bridge with their
own X display, clipboard access through xclip, small PNG images, log counting and
restarting an X server on the same display."""

import hashlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import threading
import time
import zlib

import harness

CONNECT_TIMEOUT = 60
# How long a clipboard change may take to show up on another device of a loaded machine.
SYNC_TIMEOUT = 30


def skip_reason(*tools):
    """Why the end-to-end tests cannot run here, or None."""
    r = harness.netns_skip_reason()
    if r:
        return r
    for t in ("Xvfb", "xdpyinfo") + tools:
        if shutil.which(t) is None:
            return "%s is missing" % t
    return None


def connected_to(peer):
    return r"Connected to peer %s \(%s\)" % (re.escape(peer.label), peer.device_id)


def write_config(dev, **settings):
    """Writes config.json before the first start; keys left out keep their defaults."""
    os.makedirs(dev.config_dir, mode=0o700, exist_ok=True)
    harness.write_atomic(dev.path("config.json"),
                         json.dumps(settings, indent=2).encode())


def new_device(h, label, display=True, **settings):
    """A device on the bridge with shortened engine intervals, its name set in config.json."""
    d = h.add_device(label, network=True, display=display,
                     env={"FERROVANE_TEST_TIMING": harness.TEST_TIMING})
    d.label = label
    write_config(d, device_name=label, **settings)
    d.init_state()
    return d


def start(*devs):
    for d in devs:
        d.start(["run", "--no-ui"])
    for d in devs:
        d.wait_log(r"Started: device=\"%s\" id=%s" % (re.escape(d.label), d.device_id))


def wait_connected(a, b, since_a=None, since_b=None, timeout=CONNECT_TIMEOUT):
    a.wait_log(connected_to(b), timeout, since=since_a, watch=(b,))
    b.wait_log(connected_to(a), timeout, since=since_b, watch=(a,))


def connected_pair(h, a_settings=None, b_settings=None):
    """Two devices that trust each other, running and connected."""
    a = new_device(h, "alpha", **(a_settings or {}))
    b = new_device(h, "beta", **(b_settings or {}))
    h.trust_each_other([a, b])
    start(a, b)
    wait_connected(a, b)
    return a, b


def count(dev, pattern, since=0):
    return len(re.findall(pattern, dev.log_text(since), re.M))


# --- the clipboard through xclip ---------------------------------------------

class Clipboard:
    """Copies and pastes on one device's display with xclip. Copies keep an xclip process
    serving the selection until another client takes it; close() ends the ones left."""

    def __init__(self, dev):
        self.dev = dev
        self.procs = []

    def env(self):
        e = dict(os.environ)
        e["DISPLAY"] = self.dev.display.display
        return e

    def copy(self, data, target=None, wait=True):
        """Puts data on the clipboard under target (None: text) through a new xclip; with
        wait, returns once a paste on this display answers with it."""
        if isinstance(data, str):
            data = data.encode()
        cmd = ["xclip", "-quiet", "-selection", "clipboard", "-i"]
        if target:
            cmd += ["-t", target]
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=self.env(),
                             preexec_fn=harness._die_with_parent)
        p.stdin.write(data)
        p.stdin.close()
        self.procs = [q for q in self.procs if q.poll() is None] + [p]
        if not wait:
            return p
        # xclip owns the selection once it asks the server for it; wait until a paste of
        # the same target answers so that the copy has really happened.
        harness.wait_for(lambda: self.paste(target) == data, 15, 0.05,
                         "xclip on %s to own the clipboard" % self.dev.name)
        return p

    def copy_files(self, paths):
        uris = ["file://" + quote_path(os.path.abspath(p)) for p in paths]
        return self.copy("copy\n" + "\n".join(uris), "x-special/gnome-copied-files")

    def paste(self, target=None, timeout=10):
        """The clipboard's content under target (None: text), or None when nothing answers."""
        cmd = ["xclip", "-o", "-selection", "clipboard"]
        if target:
            cmd += ["-t", target]
        try:
            r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               env=self.env(), timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        return r.stdout if r.returncode == 0 else None

    def targets(self):
        out = self.paste("TARGETS")
        return set(out.decode().split()) if out else set()

    def wait_paste(self, expected, target=None, timeout=SYNC_TIMEOUT, watch=()):
        if isinstance(expected, str):
            expected = expected.encode()
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = self.paste(target)
            if last == expected:
                return
            for d in (self.dev,) + tuple(watch):
                if not d.running():
                    raise AssertionError("device %s is not running" % d.name)
            time.sleep(0.1)
        raise AssertionError("%s: clipboard (%s) is %r, expected %r" % (
            self.dev.name, target or "text", _short(last), _short(expected)))

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        self.procs = []


def _short(b):
    if b is None or len(b) <= 80:
        return b
    return b[:60] + b"... (%d bytes)" % len(b)


def quote_path(p):
    """A path as it appears in a file URI: unreserved and sub-delimiter bytes stay, others %XX."""
    keep = set(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.~$&+,/:;=@")
    return "".join(chr(c) if c in keep else "%%%02X" % c for c in p.encode())


def unquote_path(s):
    return re.sub(rb"%([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]),
                  s.encode()).decode()


def parse_gnome_files(raw):
    """The paths named by an x-special/gnome-copied-files value."""
    lines = [l.strip() for l in raw.decode().split("\n")]
    assert lines and lines[0] == "copy", raw
    return [unquote_path(l[len("file://"):]) for l in lines[1:] if l]


# --- content ----------------------------------------------------------------

def png(width, height, seed=0):
    """A valid RGB PNG whose pixels depend on seed."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows += bytes(((x * 7 + seed) & 255, (y * 13 + seed * 3) & 255, (x ^ y ^ seed) & 255))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b""))


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def write_random(path, size):
    """A file of size random bytes."""
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 1 << 20)
            f.write(os.urandom(n))
            left -= n
    return path


TRANSFER_ID = re.compile(r"^[0-9a-f]{32}$")


def transfer_dirs(dev):
    """Directories in the device's cache named by a transfer id."""
    try:
        names = os.listdir(dev.cache_dir)
    except FileNotFoundError:
        return []
    return sorted(os.path.join(dev.cache_dir, n) for n in names
                  if TRANSFER_ID.match(n) and os.path.isdir(os.path.join(dev.cache_dir, n)))


# --- the network ----------------------------------------------------------------

def limit_rate(dev, rate="400mbit"):
    """Shapes what the device sends on its link, so that a large transfer takes a while."""
    dev.ns_run(["tc", "qdisc", "replace", "dev", "eth0", "root", "tbf", "rate", rate,
                "burst", "256kb", "latency", "100ms"])


# --- X servers ----------------------------------------------------------------

def stop_x(dev):
    """Ends the device's X server the way a session logout does, and keeps its display number
    reserved (an X server started meanwhile by another test would take the lowest free one)."""
    x = dev.display
    x.proc.send_signal(signal.SIGTERM)
    x.proc.wait(20)
    lock = "/tmp/.X%d-lock" % x.number
    deadline = time.monotonic() + 10
    while True:
        try:
            fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
            break
        except FileExistsError:
            if time.monotonic() > deadline:
                raise AssertionError("the X lock file %s stays after the server ended" % lock)
            time.sleep(0.02)
    # The lock names a live process (this one), so X servers skip the display.
    os.write(fd, b"%10d\n" % os.getpid())
    os.close(fd)


def restart_x(dev):
    """Starts a new X server on the display number the device's server had."""
    x = dev.display
    os.unlink("/tmp/.X%d-lock" % x.number)
    x.proc = subprocess.Popen(
        ["Xvfb", x.display, "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x800x24"],
        stdin=subprocess.DEVNULL, stdout=x._log, stderr=x._log,
        preexec_fn=harness._die_with_parent, start_new_session=True)
    harness.wait_for(lambda: x.proc.poll() is None and subprocess.run(
        ["xdpyinfo", "-display", x.display], stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL).returncode == 0, 30, 0.1, "the new X server on %s" % x.display)


def parse_duration(s):
    """Seconds of a duration as the program prints it: 200ms, 1.6s, 1m0s."""
    total = 0.0
    for num, unit in re.findall(r"([0-9.]+)(ms|µs|us|ns|h|m|s)", s):
        total += float(num) * {"h": 3600, "m": 60, "s": 1, "ms": 1e-3, "µs": 1e-6,
                               "us": 1e-6, "ns": 1e-9}[unit]
    return total


def root_children(dev):
    """How many windows the clients of the device's X server have made on its root window."""
    r = subprocess.run(["xwininfo", "-root", "-children", "-display", dev.display.display],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=10)
    m = re.search(r"^\s*(\d+) child", r.stdout, re.M)
    return int(m.group(1)) if m else 0


def wait_watching(dev, timeout=SYNC_TIMEOUT):
    """Waits until the service has its two clipboard windows on the device's display again."""
    harness.wait_for(lambda: root_children(dev) >= 2, timeout, 0.1,
                     "the clipboard watcher of %s to be back on its display" % dev.name)


def assert_stays(cond, seconds, what):
    """Checks cond() over a quiet period: for things that must not happen."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not cond():
            raise AssertionError("no longer true: " + what)
        time.sleep(0.1)
    if not cond():
        raise AssertionError("no longer true: " + what)


# --- pairing from the terminal ----------------------------------------------------

PAIR_PORT = 48513


class PairShow:
    """`ferrovane pair show` running as a device: its PIN, and its outcome once it ends."""

    def __init__(self, dev):
        self.dev = dev
        self.proc = subprocess.Popen(dev.command(["pair", "show"]), env=dev.env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=harness._die_with_parent)
        self.out = b""
        self.err = b""
        self._readers = [threading.Thread(target=self._drain, args=(self.proc.stdout, "out"),
                                          daemon=True),
                         threading.Thread(target=self._drain, args=(self.proc.stderr, "err"),
                                          daemon=True)]
        for t in self._readers:
            t.start()

    def _drain(self, f, which):
        for chunk in iter(lambda: f.read1(4096), b""):
            setattr(self, which, getattr(self, which) + chunk)

    def pin(self, timeout=30):
        def found():
            m = re.search(rb"Pairing code \(PIN\): (\d+)\n", self.out)
            if not m and self.proc.poll() is not None:
                raise AssertionError("pair show ended with %s: %r %r" % (
                    self.proc.returncode, self.out, self.err))
            return m
        pin = harness.wait_for(found, timeout, what="pair show to print its PIN").group(1).decode()
        # The listener opens after the PIN lines are printed.
        harness.wait_for(lambda: listening(self.dev, PAIR_PORT), timeout, 0.05,
                         "pair show to listen on port %d" % PAIR_PORT)
        return pin

    def wait(self, timeout=60):
        rc = self.proc.wait(timeout)
        for t in self._readers:
            t.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rc

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()


def listening(dev, port):
    out = dev.ns_run(["ss", "-Htln", "sport", "=", ":%d" % port])
    return bool(out.strip())


def pair_connect(dev, peer, pin_input):
    """`ferrovane pair connect <peer's address>` with pin_input on standard input."""
    return dev.run(["pair", "connect", peer.addr], input=pin_input, timeout=90)


def read_trust_bytes(dev):
    try:
        with open(dev.path("trust.json"), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None
