"""benchlib.py - what the benchmark scripts share: output, the server under test
in a temporary folder with free ports, and clean shutdown on signals.
Python 3 standard library only.
"""
import contextlib
import errno
import os
import resource
import selectors
import signal
import socket
import subprocess
import sys
import time

HOST = "127.0.0.1"
READY_LINE = "Smtp-Relay thread started"


def log(msg):
    print(f"# {msg}", file=sys.stderr, flush=True)


def emit(key, value):
    print(f"{key}={value}", flush=True)


def default_binary():
    here = os.path.dirname(os.path.abspath(__file__))
    for rel in ("../build-bench/larkpost", "../build/larkpost"):
        p = os.path.normpath(os.path.join(here, rel))
        if os.access(p, os.X_OK):
            return p
    return os.path.normpath(os.path.join(here, "../build-bench/larkpost"))


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        except (ValueError, OSError) as e:
            log(f"cannot raise RLIMIT_NOFILE: {e}")
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def free_ports(n):
    """n distinct ports free on every local address (the server binds INADDR_ANY)."""
    socks, ports = [], []
    try:
        while len(ports) < n:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("", 0))
            socks.append(s)
            ports.append(s.getsockname()[1])
    finally:
        for s in socks:
            s.close()
    return ports


@contextlib.contextmanager
def pinned(cpus):
    """Processes started inside inherit this affinity (what taskset sets)."""
    old = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, old)


def greeting_seconds(port, prefix, timeout):
    """seconds from connect() to the complete greeting line, or None unless it begins with prefix."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.settimeout(timeout)
        buf = b""
        t0 = time.perf_counter()
        s.connect((HOST, port))
        while not buf.endswith(b"\r\n"):
            chunk = s.recv(512)
            if not chunk:
                return None
            buf += chunk
        t1 = time.perf_counter()
        return t1 - t0 if buf.startswith(prefix) else None
    except OSError:
        return None
    finally:
        s.close()


def pct(sorted_vals, p):
    """nearest-rank percentile."""
    if not sorted_vals:
        return float("nan")
    k = max(0, min(len(sorted_vals) - 1, -(-len(sorted_vals) * p // 100) - 1))
    return sorted_vals[int(k)]


class Server:
    """The server binary run headless in workdir; files the caller puts there
    before start() (accounts, served hosts) are used as they are."""

    def __init__(self, binary, workdir):
        self.binary = binary
        self.workdir = workdir
        self.log_path = os.path.join(workdir, "server.log")
        self.proc = None
        self.smtp_port = self.pop3_port = self.daytime_port = None

    def start(self, timeout, extra_settings=()):
        self.daytime_port, self.pop3_port, self.smtp_port = free_ports(3)
        with open(os.path.join(self.workdir, "registry.ini"), "w") as f:
            f.write("[Software\\Larkpost]\n"
                    "DaytimeEnabled=TRUE\n"
                    f"DayTimePort={self.daytime_port}\n"
                    f"Pop3Port={self.pop3_port}\n"
                    f"SmtpPort={self.smtp_port}\n")
            for line in extra_settings:
                f.write(line + "\n")
        logf = open(self.log_path, "wb")
        # Own session: a Ctrl-C in the terminal reaches only us; we stop the server.
        self.proc = subprocess.Popen([self.binary, "--headless"], cwd=self.workdir, stdin=subprocess.DEVNULL,
                                     stdout=logf, stderr=subprocess.STDOUT, start_new_session=True)
        logf.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}:\n{self.log_tail()}")
            with open(self.log_path, "rb") as f:
                if READY_LINE.encode() in f.read():
                    return
            time.sleep(0.05)
        raise RuntimeError(f"server not ready after {timeout:.0f}s:\n{self.log_tail()}")

    def log_tail(self, n=20):
        try:
            with open(self.log_path, "rb") as f:
                return b"".join(f.readlines()[-n:]).decode(errors="replace")
        except OSError:
            return ""

    def log_lines(self):
        with open(self.log_path, "rb") as f:
            return sum(1 for _ in f)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            log("server ignored SIGTERM for 10s, killing it")
            self.proc.kill()
            self.proc.wait(5)


def open_idle(port, n, parallel, timeout, max_secs, greeting, max_fails):
    """Opens n connections, parallel at a time, each held once a greeting line
    beginning with `greeting` arrived; stops after more than max_fails failures.
    Returns (held sockets, failures, seconds)."""
    sel = selectors.DefaultSelector()
    held, pending = [], {}  # pending: sock -> [state, buffer, deadline]
    fails = started = 0
    t0 = time.monotonic()
    try:
        while len(held) + fails < n:
            now = time.monotonic()
            if now - t0 > max_secs:
                log(f"gave up opening after {max_secs:.0f}s")
                break
            while len(pending) < parallel and started < n:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                rc = s.connect_ex((HOST, port))
                started += 1
                if rc not in (0, errno.EINPROGRESS):
                    s.close()
                    fails += 1
                    continue
                pending[s] = ["connect", b"", now + timeout]
                sel.register(s, selectors.EVENT_WRITE)
            for key, _ in sel.select(0.05):
                s = key.fileobj
                st = pending[s]
                if st[0] == "connect":
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                        st[0] = "fail"
                    else:
                        st[0] = "greet"
                        sel.modify(s, selectors.EVENT_READ)
                        continue
                else:
                    try:
                        chunk = s.recv(512)
                    except BlockingIOError:
                        continue
                    except OSError:
                        chunk = b""
                    st[1] += chunk
                    if chunk and not st[1].endswith(b"\r\n"):
                        continue
                    st[0] = "held" if chunk and st[1].startswith(greeting) else "fail"
                sel.unregister(s)
                del pending[s]
                if st[0] == "held":
                    held.append(s)
                else:
                    s.close()
                    fails += 1
            now = time.monotonic()
            for s in [s for s, st in pending.items() if st[2] < now]:
                sel.unregister(s)
                del pending[s]
                s.close()
                fails += 1
            if fails > max_fails:
                log(f"too many failed connections ({fails}), stopping")
                break
    finally:
        for s in pending:
            s.close()
        sel.close()
    return held, fails, time.monotonic() - t0


def count_closed(socks):
    """connections the server closed (readable: EOF, error or unexpected data)."""
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    n = len(sel.select(0))
    sel.close()
    return n


def run_main(run, args):
    """Runs run(args) as the script's body: SIGTERM and SIGHUP unwind like
    Ctrl-C so the server and the folder are cleaned up; exit 130 then, 2 when
    the server did not start, else run's status."""
    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    try:
        sys.exit(run(args))
    except KeyboardInterrupt:
        log("interrupted")
        sys.exit(130)
    except RuntimeError as e:
        log(str(e))
        sys.exit(2)
    except subprocess.CalledProcessError as e:
        # A setup command that failed (a build, an install) said why on its own output.
        log(f"{' '.join(map(str, e.cmd))} failed with status {e.returncode}")
        sys.exit(2)
