"""Harness for system tests that drive the real ferrovane binary.

A test starts one or more "devices": processes of the real binary, each with its
own configuration and cache directory under a private temporary directory, an
optional Xvfb display of its own, and for network tests a network namespace of
its own. Device namespaces are joined by veth pairs to a bridge in a "hub"
namespace and carry link-local addresses 169.254.77.N/16, so nothing a test
sends can leave this machine.

Everything the harness starts is torn down by Harness.close(): processes
(which also die with the test runner through PR_SET_PDEATHSIG), Xvfb servers,
namespaces and the temporary directory. Namespace names carry the runner's pid,
and namespaces left behind by a runner that was killed are removed the next
time a harness starts.

Usage from a test:

    class MyTest(harness.SystemTestCase):
        def test_x(self):
            h = self.make_harness()
            dev = h.add_device("a")
            dev.start()
            dev.wait_log(r"Started: ")

Run a test file with `python3 test_x.py --binary /path/to/ferrovane` or with
the FERROVANE_BIN environment variable set. FERROVANE_KEEP_TMP=1 keeps the
temporary directories for inspection.
"""

import atexit
import ctypes
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# Shortened engine intervals for network tests; the engine reads this variable.
TEST_TIMING = "ping=500,idle=1500,write=1500,reload=300,retry=200,browse=1500,addrcheck=300,backoff=200"

# A log line: local date, local time, the program prefix, the message.
LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[ferrovane\] ")

NS_PREFIX = "fvsys"

_binary = None
_live = set()
_live_lock = threading.Lock()


def binary():
    """Path of the ferrovane binary under test."""
    global _binary
    if _binary is None:
        _binary = os.environ.get("FERROVANE_BIN", "")
    if not _binary or not os.access(_binary, os.X_OK):
        raise unittest.SkipTest(
            "ferrovane binary not found: pass --binary PATH or set FERROVANE_BIN")
    return _binary


def main():
    """Entry point of a test file: takes --binary PATH, then runs unittest."""
    global _binary
    argv = list(sys.argv)
    if "--binary" in argv:
        i = argv.index("--binary")
        _binary = os.path.abspath(argv[i + 1])
        del argv[i:i + 2]
    unittest.main(argv=argv, verbosity=2)


def is_root():
    return os.geteuid() == 0


def have_ip():
    return shutil.which("ip") is not None


def netns_skip_reason():
    """Why namespace tests cannot run here, or None."""
    if not is_root():
        return "network namespaces need root"
    if not have_ip():
        return "the ip command (iproute2) is missing"
    return None


def free_port():
    """A TCP port that is free on the loopback interface right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sh(cmd, check=True, capture=True, timeout=30):
    """Runs an argument list; raises with its output when it fails and check is set."""
    r = subprocess.run(cmd, stdout=subprocess.PIPE if capture else None,
                       stderr=subprocess.STDOUT if capture else None,
                       timeout=timeout, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("command failed (%d): %s\n%s" % (r.returncode, " ".join(cmd), r.stdout))
    return r


def wait_for(cond, timeout, interval=0.05, what="condition"):
    """Polls cond() until it returns a true value or the deadline passes."""
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1fs waiting for %s" % (timeout, what))
        time.sleep(interval)


def fingerprint_of(cert_path):
    """SHA-256 of the certificate's DER SubjectPublicKeyInfo, as the openssl tools compute it."""
    r = subprocess.run(
        "openssl x509 -in '%s' -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum" % cert_path,
        shell=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
    if r.returncode != 0:
        raise RuntimeError("openssl pipeline failed: " + r.stderr)
    fp = r.stdout.split()[0]
    assert re.fullmatch(r"[0-9a-f]{64}", fp), fp
    return fp


def trust_json(records):
    """trust.json bytes: a two-space-indented JSON array, no line end after the last bracket."""
    if not records:
        return b"[]"
    return json.dumps(records, indent=2, ensure_ascii=False).encode("utf-8")


def write_atomic(path, data, mode=0o600):
    """Replaces path with data through a temporary file and a rename, as the program does."""
    d = os.path.dirname(path)
    fd, tmp = tempfile.mkstemp(dir=d, prefix=os.path.basename(path) + ".", suffix=".tmp")
    try:
        os.fchmod(fd, mode)
        os.write(fd, data)
    finally:
        os.close(fd)
    os.rename(tmp, path)


def snapshot_dir(path):
    """Every regular file under path with its bytes and permission bits."""
    out = {}
    for root, _, files in os.walk(path):
        for f in files:
            p = os.path.join(root, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, path)] = (fh.read(), os.stat(p).st_mode & 0o777)
    return out


# --- child processes -------------------------------------------------------

_PR_SET_PDEATHSIG = 1
_libc = None


def _die_with_parent():
    # Runs in the child between fork and exec: SIGKILL it when the runner dies,
    # so a killed test run leaves no devices or X servers behind.
    global _libc
    try:
        if _libc is None:
            _libc = ctypes.CDLL(None, use_errno=True)
        _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except Exception:
        pass


def _alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def sweep_stale_namespaces():
    """Removes namespaces that an earlier, killed test run left behind."""
    if not is_root() or not have_ip():
        return
    r = sh(["ip", "netns", "list"], check=False)
    for line in r.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        m = re.match(r"^%s(\d+)-" % NS_PREFIX, name)
        if not m or _alive(int(m.group(1))):
            continue
        _delete_namespace(name)


def _delete_namespace(name):
    r = sh(["ip", "netns", "pids", name], check=False)
    for p in r.stdout.split():
        try:
            os.kill(int(p), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    sh(["ip", "netns", "del", name], check=False)


class Xvfb:
    """An Xvfb server on a display number it chose itself (-displayfd)."""

    def __init__(self, log_path):
        r, w = os.pipe()
        self._log = open(log_path, "ab")
        try:
            self.proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "1280x800x24"],
                stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log,
                pass_fds=(w,), preexec_fn=_die_with_parent, start_new_session=True)
        finally:
            os.close(w)
        try:
            buf = b""
            deadline = time.monotonic() + 30
            while not buf.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([r], [], [], left)[0]:
                    raise RuntimeError("Xvfb did not report a display number")
                chunk = os.read(r, 64)
                if not chunk:
                    raise RuntimeError("Xvfb exited before reporting a display number")
                buf += chunk
        except Exception:
            self.close()
            raise
        finally:
            os.close(r)
        self.number = int(buf.strip())
        self.display = ":%d" % self.number
        sock = "/tmp/.X11-unix/X%d" % self.number
        wait_for(lambda: os.path.exists(sock) and subprocess.run(
            ["xdpyinfo", "-display", self.display], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).returncode == 0, 30, 0.1, "Xvfb %s to accept clients" % self.display)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


class Device:
    """One instance of the program: its directories, environment, namespace and process."""

    def __init__(self, harness, name, root, netns=None, addr=None, display=None, env=None):
        self.harness = harness
        self.name = name
        self.root = root
        self.netns = netns
        self.addr = addr
        self.display = display
        self.config_dir = os.path.join(root, "config")
        self.cache_dir = os.path.join(root, "cache")
        self.home = os.path.join(root, "home")
        os.makedirs(self.home, mode=0o700)
        self.log_path = os.path.join(root, "output.log")
        open(self.log_path, "wb").close()
        self.extra_env = dict(env or {})
        self.proc = None
        self._out = None
        self.started_at = None

    # Environment and commands.

    def env(self, extra=None):
        e = {
            "PATH": os.environ.get("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"),
            "HOME": self.home,
            "LANG": "en_US.UTF-8",
            "FERROVANE_CONFIG_DIR": self.config_dir,
            "FERROVANE_CACHE_DIR": self.cache_dir,
        }
        if self.display:
            e["DISPLAY"] = self.display.display
        e.update(self.extra_env)
        if extra:
            e.update(extra)
        return {k: v for k, v in e.items() if v is not None}

    def command(self, args):
        cmd = [binary()] + list(args)
        if self.netns:
            cmd = ["ip", "netns", "exec", self.netns] + cmd
        return cmd

    def run(self, args, env=None, timeout=60, input=None):
        """Runs a short subcommand (devices, settings, ...) as this device; returns CompletedProcess."""
        return subprocess.run(self.command(args), env=self.env(env), input=input,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                              preexec_fn=_die_with_parent)

    # The service process.

    def start(self, args=("run", "--no-ui"), env=None):
        """Starts the service in the background; its stdout and stderr go to the device log."""
        assert self.proc is None or self.proc.poll() is not None, "device %s already running" % self.name
        if self._out:
            self._out.close()
        self._out = open(self.log_path, "ab")
        self._out.write(("---- %s start: %s\n" % (time.strftime("%H:%M:%S"), " ".join(args))).encode())
        self._out.flush()
        self.mark_start = self.mark()
        self.started_at = time.monotonic()
        self.proc = subprocess.Popen(self.command(args), env=self.env(env), stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=self._out,
                                     preexec_fn=_die_with_parent, start_new_session=True)
        return self

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=20):
        """Sends sig and returns the exit status (negative: killed by a signal)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("device %s did not stop within %ds after %s" % (
                    self.name, timeout, signal.Signals(sig).name))
        return self.proc.returncode

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def signal(self, sig):
        self.proc.send_signal(sig)

    # The log.

    def log_bytes(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def log_text(self, since=0):
        return self.log_bytes()[since:].decode("utf-8", "replace")

    def mark(self):
        """The current end of the log; pass it as `since` to look only at later lines."""
        return os.path.getsize(self.log_path)

    def find_log(self, pattern, since=0):
        return re.search(pattern, self.log_text(since), re.M)

    def wait_log(self, pattern, timeout=30, since=None, watch=()):
        """Waits until a line matching pattern appears after `since` (default: the last start).

        Fails early when this process, or one of the devices in `watch`, ends first."""
        if since is None:
            since = getattr(self, "mark_start", 0)
        deadline = time.monotonic() + timeout
        while True:
            m = self.find_log(pattern, since)
            if m:
                return m
            if self.proc is not None and self.proc.poll() is not None:
                m = self.find_log(pattern, since)
                if m:
                    return m
                raise AssertionError("device %s exited with %s while waiting for %r" % (
                    self.name, self.proc.returncode, pattern))
            for other in watch:
                if other is not self and other.proc is not None and other.proc.poll() is not None:
                    raise AssertionError("device %s exited with %s while %s waited for %r" % (
                        other.name, other.proc.returncode, self.name, pattern))
            if time.monotonic() >= deadline:
                raise AssertionError("device %s: no log line matching %r within %ds" % (
                    self.name, pattern, timeout))
            time.sleep(0.05)

    # Identity and trust.

    def path(self, name):
        return os.path.join(self.config_dir, name)

    def init_state(self):
        """Creates configuration and identity without starting the service (`devices` loads them)."""
        r = self.run(["devices"])
        if r.returncode != 0:
            raise RuntimeError("ferrovane devices failed for %s: %s" % (self.name, r.stderr.decode()))
        return self

    @property
    def fingerprint(self):
        return fingerprint_of(self.path("cert.pem"))

    @property
    def device_id(self):
        return self.fingerprint[:16]

    def trust_record(self, name=None, platform="linux", paired_at=None):
        """This device as another device's trust.json lists it (keys in file order)."""
        fp = self.fingerprint
        return {
            "device_id": fp[:16],
            "name": name if name is not None else self.name,
            "platform": platform,
            "fingerprint": fp,
            "paired_at": paired_at if paired_at is not None else int(time.time()),
        }

    def write_trust(self, records):
        os.makedirs(self.config_dir, mode=0o700, exist_ok=True)
        write_atomic(self.path("trust.json"), trust_json(records))

    def read_trust(self):
        with open(self.path("trust.json"), "rb") as f:
            return json.loads(f.read())

    # Inside the namespace.

    def ns_run(self, cmd):
        """Runs a command inside this device's namespace and returns its output."""
        full = (["ip", "netns", "exec", self.netns] if self.netns else []) + list(cmd)
        return sh(full).stdout

    def tcp_established(self):
        """(local port, remote address, remote port) of every established TCP connection in the namespace."""
        out = self.ns_run(["ss", "-Htn", "state", "established"])
        conns = []
        for line in out.splitlines():
            parts = line.split()
            if len(parts) < 4:
                continue
            local, remote = parts[-2], parts[-1]
            lport = int(local.rsplit(":", 1)[1])
            raddr, rport = remote.rsplit(":", 1)
            raddr = raddr.strip("[]")
            if raddr.startswith("::ffff:"):
                raddr = raddr[len("::ffff:"):]  # IPv4 peer on a dual-stack socket
            conns.append((lport, raddr, int(rport)))
        return conns


def http(dev, url, token=None, method="GET", body=None, timeout=30):
    """An HTTP request made with curl inside dev's namespace; returns (status, body text)."""
    cmd = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", method, url]
    if body is not None or method in ("POST", "PUT"):
        cmd += ["--data-binary", body or ""]  # a body with its length, as a browser sends it
    if token:
        cmd += ["-H", "Authorization: Bearer " + token]
    if dev.netns:
        cmd = ["ip", "netns", "exec", dev.netns] + cmd
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout).stdout.decode()
    text, _, code = out.rpartition("\n")
    return int(code or 0), text


def settings_address(dev):
    """The settings page's base address and token of a running device (from ui-url)."""
    with open(dev.path("ui-url")) as f:
        full = f.read()
    base, _, token = full.partition("?token=")
    return base, token


class Harness:
    """Owns the temporary directory, devices, X servers and namespaces of one test."""

    _seq = 0

    def __init__(self, label="t"):
        Harness._seq += 1
        self.label = "%s%d-%d" % (NS_PREFIX, os.getpid(), Harness._seq)
        self.tmp = tempfile.mkdtemp(prefix="ferrovane-sys-%s-" % label)
        self.devices = []
        self.xservers = []
        self.namespaces = []
        self.hub = None
        self._hosts = 0
        self.logs = {}
        self.closed = False
        with _live_lock:
            _live.add(self)
        sweep_stale_namespaces()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            self.dump_logs(sys.stderr)
        self.close()
        return False

    # Devices.

    def add_device(self, name, network=False, lone_netns=False, display=False, env=None):
        """A new device. network: join the hub bridge; lone_netns: a namespace with only loopback."""
        root = os.path.join(self.tmp, name)
        os.makedirs(root)
        netns = addr = None
        if network:
            netns, addr = self._add_host()
        elif lone_netns:
            netns = self._new_namespace("l%d" % (len(self.namespaces) + 1))
        x = None
        if display:
            x = Xvfb(os.path.join(root, "xvfb.log"))
            self.xservers.append(x)
        d = Device(self, name, root, netns=netns, addr=addr, display=x, env=env)
        self.devices.append(d)
        return d

    def trust_each_other(self, devices, extra=None):
        """Writes every device's trust.json so that it lists all the others (plus `extra` records)."""
        for d in devices:
            if not os.path.exists(d.path("cert.pem")):
                d.init_state()
        records = {d.name: d.trust_record() for d in devices}
        for d in devices:
            d.write_trust([records[o.name] for o in devices if o is not d] + list(extra or []))

    # Namespaces.

    def _new_namespace(self, suffix):
        name = "%s-%s" % (self.label, suffix)
        sh(["ip", "netns", "add", name])
        self.namespaces.append(name)
        sh(["ip", "netns", "exec", name, "sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0"])
        sh(["ip", "netns", "exec", name, "sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0"])
        sh(["ip", "-n", name, "link", "set", "lo", "up"])
        return name

    def _ensure_hub(self):
        if self.hub:
            return self.hub
        self.hub = self._new_namespace("hub")
        sh(["ip", "-n", self.hub, "link", "add", "br0", "type", "bridge",
            "forward_delay", "0", "stp_state", "0", "mcast_snooping", "0"])
        sh(["ip", "-n", self.hub, "link", "set", "br0", "up"])
        return self.hub

    def _add_host(self):
        hub = self._ensure_hub()
        self._hosts += 1
        n = self._hosts
        ns = self._new_namespace("d%d" % n)
        port = "p%d" % n
        sh(["ip", "-n", hub, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns])
        sh(["ip", "-n", hub, "link", "set", port, "master", "br0"])
        sh(["ip", "-n", hub, "link", "set", port, "up"])
        addr = "169.254.77.%d" % n
        sh(["ip", "-n", ns, "addr", "add", addr + "/16", "dev", "eth0"])
        sh(["ip", "-n", ns, "link", "set", "eth0", "up"])
        sh(["ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", "eth0"])
        return ns, addr

    # Logs and clean-up.

    def collect_logs(self):
        for d in self.devices:
            try:
                text = d.log_text()
                if getattr(d, "stopped_by_cleanup", False):
                    text += "---- still running at clean-up, stopped by the harness\n"
                elif d.proc is not None and d.proc.poll() is not None:
                    rc = d.proc.returncode
                    text += "---- exit status %d%s\n" % (
                        rc, " (%s)" % signal.Signals(-rc).name if rc < 0 else "")
                self.logs[d.name] = text
            except OSError:
                pass
            try:
                with open(d.path("ferrovane.log"), "rb") as f:
                    self.logs[d.name + " (ferrovane.log)"] = f.read().decode("utf-8", "replace")
            except OSError:
                pass

    def dump_logs(self, out):
        if not self.closed:
            self.collect_logs()
        for name, text in self.logs.items():
            if name.endswith("(ferrovane.log)"):
                continue  # the same lines as the process output
            out.write("\n===== device %s log =====\n%s" % (name, text))
            if text and not text.endswith("\n"):
                out.write("\n")
        out.write("===== end of device logs =====\n")
        out.flush()

    def close(self):
        if self.closed:
            return
        for d in self.devices:
            try:
                if d.running():
                    d.stopped_by_cleanup = True
                    d.proc.terminate()
                    try:
                        d.proc.wait(5)
                    except subprocess.TimeoutExpired:
                        d.kill()
            except Exception:
                d.kill()
        self.collect_logs()
        for d in self.devices:
            if d._out:
                d._out.close()
        for x in self.xservers:
            x.close()
        for ns in reversed(self.namespaces):
            _delete_namespace(ns)
        if os.environ.get("FERROVANE_KEEP_TMP") == "1":
            sys.stderr.write("keeping %s\n" % self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)
        self.closed = True
        with _live_lock:
            _live.discard(self)


@atexit.register
def _close_all():
    with _live_lock:
        live = list(_live)
    for h in live:
        try:
            h.close()
        except Exception:
            pass


def _on_term(signum, frame):
    _close_all()
    sys.exit(128 + signum)


if threading.current_thread() is threading.main_thread():
    signal.signal(signal.SIGTERM, _on_term)


class SystemTestCase(unittest.TestCase):
    """A test case whose harnesses are closed after each test; on failure it prints every device's log."""

    def make_harness(self):
        h = Harness(self._testMethodName)
        self._harnesses.append(h)
        self.addCleanup(h.close)
        return h

    def run(self, result=None):
        self._harnesses = []
        if result is None:
            return super().run(result)
        before = len(result.failures) + len(result.errors)
        out = super().run(result)
        if len(result.failures) + len(result.errors) > before:
            for h in self._harnesses:
                h.dump_logs(sys.stderr)
        return out
