#!/usr/bin/env python3
"""pop3_retrieval.py - how fast the server hands out mail over POP3, beside a
reference POP3 server serving the same messages in the same run.

Starts the server binary in a temporary folder (registry.ini with free ports,
accounts u1..u8 added with `larkpost --add-user`, stdout to server.log there)
and a private Dovecot instance (/usr/sbin/dovecot from Debian's dovecot-pop3d,
a temporary config: 127.0.0.1 and a free port only, base_dir and state_dir in
the temporary folder, passwd-file users u1..u8, Maildir). The script never
installs it: without the binary it stops with exit status 2.

For every message size (--sizes: 64 KiB, 1 MiB) each account's mailbox is
filled with --msgs-64k / --msgs-1m identical messages of exactly that size
(CR LF line ends counted, no line starting with '.'), written as files:
  Larkpost: mail/uN/<17-digit time>_<seq>.in, lines ending CR CR LF as the
            server stores them, ending with the ".\\r\\r\\n" line;
  Dovecot:  uN/Maildir/cur/<name>,S=<size>,W=<size>:2,S, lines ending CR LF.
One unmeasured pass retrieves every mailbox once from each server (Dovecot
builds its index then). Then, without and with --idle (1,000) idle POP3
connections open to each server (greeting read, nothing sent), for every
number of sessions (--concs: 1, 8), --runs runs alternating the server that
goes first. A session is one connection, each in its own client process:
USER/PASS/STAT/LIST, RETR 1..n of the whole mailbox (no DELE), QUIT; session i
logs in as u(i+1), so 8 sessions read 8 different mailboxes. The clock runs
from the release of all sessions (before connect) to the last RETR's end.

Every RETR is checked byte for byte: the text between the "+OK" line and the
final ".\\r\\n" must equal the message written. Figures per case (medians of
the runs): messages/s and MB/s (10^6 bytes of message text).

Target: Larkpost's MB/s at least Dovecot's for 1 MiB messages at 1 and 8
sessions, with and without the idle connections (PASS/FAIL per case).

Prints one key=value line per figure on stdout (progress goes to stderr).
Builds nothing; only ever connects to 127.0.0.1. Python 3 standard library.
"""
import argparse
import multiprocessing as mp
import os
import pwd
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import (HOST, Server, count_closed, default_binary, emit, free_ports, log, open_idle,
                      raise_nofile, run_main)

PASSWORD = "pw"
MB = 1e6
LINE = 76  # message text characters per line, CR LF not counted
DOVECOT_USER = "nobody"  # owner of the Maildirs and uid of Dovecot's mail processes
ACCOUNTS = 8


def size_label(n):
    if n % (1024 * 1024) == 0:
        return f"{n // (1024 * 1024)}m"
    if n % 1024 == 0:
        return f"{n // 1024}k"
    return f"{n}b"


def build_message(size):
    """Exactly `size` bytes with CR LF line ends; no line starts with '.', so
    the wire form needs no dot-stuffing (RFC 1939 section 3)."""
    head = (f"From: <bench@bench.invalid>\r\n"
            f"To: <u1@bench.invalid>\r\n"
            f"Subject: pop3 retrieval {size} bytes\r\n"
            f"Message-ID: <pop3bench.{size}@bench.invalid>\r\n"
            f"Date: Fri, 18 Dec 2026 00:00:00 +0000\r\n"
            "\r\n").encode()
    rest = size - len(head)
    if rest < 0:
        raise ValueError(f"size {size} is below the header size {len(head)}")
    full, last = divmod(rest, LINE + 2)
    lines = [b"m" * LINE + b"\r\n"] * full
    if last >= 2:
        lines.append(b"m" * (last - 2) + b"\r\n")
    elif last == 1:
        lines[0] = b"m" * (LINE + 1) + b"\r\n"
    msg = head + b"".join(lines)
    assert len(msg) == size
    return msg


# ----------------------------------------------------------------- mailboxes
def fill_larkpost(mail_dir, users, count, msg):
    stored = msg.replace(b"\r\n", b"\r\r\n") + b".\r\r\n"
    for u in users:
        d = os.path.join(mail_dir, u)
        for name in os.listdir(d):
            os.unlink(os.path.join(d, name))
        for i in range(count):
            # 17-digit time stamp then sequence: name order is arrival order.
            with open(os.path.join(d, f"{20260101000000000 + i}_{i % 10000:04d}.in"), "wb") as f:
                f.write(stored)
    return len(stored)


def fill_dovecot(home, users, count, msg, uid, gid):
    size = len(msg)
    for u in users:
        md = os.path.join(home, u, "Maildir")
        for sub in ("cur", "new", "tmp"):
            d = os.path.join(md, sub)
            for name in os.listdir(d):
                os.unlink(os.path.join(d, name))
        cur = os.path.join(md, "cur")
        for i in range(count):
            # S= and W= give the physical and the CR LF size without reading the file; ":2,S" already seen.
            p = os.path.join(cur, f"{1798761600 + i}.M{i}P1.pop3bench,S={size},W={size}:2,S")
            with open(p, "wb") as f:
                f.write(msg)
            os.chown(p, uid, gid)


# ----------------------------------------------------------------- Dovecot
class Dovecot:
    """A private Dovecot POP3 instance under root, 127.0.0.1 only."""

    def __init__(self, binary, root, users, uid, gid, login_procs, tls=None):
        """tls: (certificate file, key file) to serve pop3s on tls_port as well."""
        self.binary = binary
        self.tls = tls
        self.tls_port = None
        self.root = root
        self.users = users
        self.uid, self.gid = uid, gid
        self.login_procs = login_procs
        self.conf = os.path.join(root, "dovecot.conf")
        self.log_path = os.path.join(root, "dovecot.log")
        self.home = os.path.join(root, "home")
        self.proc = None
        self.port = None

    def setup(self):
        self.port, self.tls_port = free_ports(2)
        os.makedirs(self.home)
        os.chown(self.home, self.uid, self.gid)
        with open(os.path.join(self.root, "passwd"), "w") as f:
            for u in self.users:
                h = os.path.join(self.home, u)
                for sub in ("cur", "new", "tmp"):
                    os.makedirs(os.path.join(h, "Maildir", sub))
                for dirpath, _, _ in os.walk(h):
                    os.chown(dirpath, self.uid, self.gid)
                f.write(f"{u}:{{PLAIN}}{PASSWORD}:{self.uid}:{self.gid}::{h}::\n")
        r = self.root
        with open(self.conf, "w") as f:
            f.write(f"""# private instance for pop3_retrieval.py; nothing outside {r}
base_dir = {r}/run
state_dir = {r}/state
instance_name = larkpost-pop3bench
protocols = pop3
listen = 127.0.0.1
{self.ssl_settings()}
disable_plaintext_auth = no
auth_mechanisms = plain
log_path = {self.log_path}
mail_location = maildir:{self.home}/%u/Maildir
first_valid_uid = {min(self.uid, 500)}
first_valid_gid = 1
mail_max_userip_connections = 64
default_client_limit = 4096
default_vsz_limit = 1G
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {r}/passwd
}}
userdb {{
  driver = passwd-file
  args = username_format=%u {r}/passwd
}}
# Many connections: long-lived login processes, each serving many clients.
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {self.port}
  }}
  inet_listener pop3s {{
    address = 127.0.0.1
    port = {self.tls_port if self.tls else 0}
    ssl = yes
  }}
  service_count = 0
  process_min_avail = {self.login_procs}
  client_limit = 4096
}}
service pop3 {{
  process_limit = 128
}}
""")
        os.makedirs(os.path.join(r, "state"))

    def ssl_settings(self):
        if not self.tls:
            return "ssl = no"
        cert, key = self.tls
        # ssl = yes offers STLS on the clear port too; clients there here never ask for it.
        return f"ssl = yes\nssl_cert = <{cert}\nssl_key = <{key}\nssl_min_protocol = TLSv1.2"

    def start(self, timeout):
        logf = open(os.path.join(self.root, "dovecot.stdout"), "wb")
        # Own session and process group: a Ctrl-C reaches only us; we stop it.
        self.proc = subprocess.Popen([self.binary, "-F", "-c", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=logf, stderr=subprocess.STDOUT, start_new_session=True)
        logf.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"dovecot exited with {self.proc.returncode}:\n{self.log_tail()}")
            try:
                with socket.create_connection((HOST, self.port), timeout=2) as s:
                    if s.recv(512).startswith(b"+OK"):
                        return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError(f"dovecot not ready after {timeout:.0f}s:\n{self.log_tail()}")

    def log_tail(self, n=20):
        out = b""
        for p in (os.path.join(self.root, "dovecot.stdout"), self.log_path):
            try:
                with open(p, "rb") as f:
                    out += b"".join(f.readlines()[-n:])
            except OSError:
                pass
        return out.decode(errors="replace")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                log("dovecot ignored SIGTERM for 10s, killing it")
                self.proc.kill()
                self.proc.wait(5)
        # Children left in the process group we created (the master stops them itself normally).
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except OSError:
            pass


# ----------------------------------------------------------------- measuring
def proc_tree(root):
    children = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    s = f.read()
                children.setdefault(int(s[s.rindex(")") + 2:].split()[1]), []).append(int(d))
            except (OSError, ValueError):
                pass
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        if p not in out:
            out.append(p)
            todo.extend(children.get(p, []))
    return out


def tree_cpu(root):
    """CPU seconds of the process tree, exited and waited-for children included."""
    tck = os.sysconf("SC_CLK_TCK")
    tot = 0
    for p in proc_tree(root):
        try:
            with open(f"/proc/{p}/stat") as f:
                s = f.read()
            tot += sum(int(x) for x in s[s.rindex(")") + 2:].split()[11:15])
        except (OSError, ValueError):
            pass
    return tot / tck


class ProtoError(Exception):
    pass


def read_line(sock, buf):
    """One reply line (buf: bytearray of bytes already read past the last line)."""
    while True:
        j = buf.find(b"\r\n")
        if j >= 0:
            line = bytes(buf[:j + 2])
            del buf[:j + 2]
            return line
        chunk = sock.recv(4096)
        if not chunk:
            raise ProtoError("connection closed")
        buf += chunk
        if len(buf) > 1 << 20:
            raise ProtoError("reply line too long")


def command(sock, buf, text):
    sock.sendall(text)
    line = read_line(sock, buf)
    if not line.startswith(b"+OK"):
        raise ProtoError(f"{text.split()[0].decode()} -> {line[:80]!r}")
    return line


def session(port, user, want, expected, timeout, deadline, barrier, q):
    """One client process: one POP3 session, every RETR checked byte for byte."""
    # The parent cleans up on Ctrl-C and ends us with SIGTERM: no tracebacks from here.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    res = {"user": user, "ok": 0, "bad": 0, "bytes": 0, "error": "", "t0": 0.0, "t1": 0.0,
           "stat": "", "list_size": -1, "cpu": 0.0}
    tail = expected + b".\r\n"
    cap = 2 * len(tail) + 65536
    big = bytearray(cap)
    mv = memoryview(big)
    try:
        barrier.wait(timeout + 30)
    except Exception:
        q.put(res)
        return
    c0 = time.process_time()
    res["t0"] = time.monotonic()
    try:
        with socket.create_connection((HOST, port), timeout=timeout) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            buf = bytearray()
            if not read_line(s, buf).startswith(b"+OK"):
                raise ProtoError("no greeting")
            command(s, buf, f"USER {user}\r\n".encode())
            command(s, buf, f"PASS {PASSWORD}\r\n".encode())
            res["stat"] = command(s, buf, b"STAT\r\n").decode(errors="replace").strip()
            command(s, buf, b"LIST\r\n")
            sizes = []
            while True:
                ln = read_line(s, buf)
                if ln == b".\r\n":
                    break
                sizes.append(int(ln.split()[1]))
            if sizes:
                res["list_size"] = sizes[0]
            n = min(len(sizes), want)
            if buf:
                raise ProtoError("data after the LIST reply")
            for i in range(1, n + 1):
                if time.monotonic() > deadline:
                    res["error"] = f"time limit after {i - 1} RETRs"
                    break
                s.sendall(f"RETR {i}\r\n".encode())
                pos, first = 0, -1
                while True:
                    if pos == cap:  # far more than the message: count it bad, drop what came
                        res["bad"] += 1
                        pos = 0
                    k = s.recv_into(mv[pos:])
                    if k == 0:
                        raise ProtoError(f"connection closed in RETR {i}")
                    pos += k
                    if first < 0:
                        first = big.find(b"\r\n", 0, pos)
                        if first >= 0 and not big.startswith(b"+OK"):
                            raise ProtoError(f"RETR {i} -> {bytes(big[:min(first, 80)])!r}")
                    if first >= 0 and pos - first >= 5 and big[pos - 5:pos] == b"\r\n.\r\n":
                        break
                body_len = pos - (first + 2) - 3
                if big[first + 2:pos] == tail:
                    res["ok"] += 1
                else:
                    res["bad"] += 1
                res["bytes"] += body_len
                res["t1"] = time.monotonic()
            command(s, buf, b"QUIT\r\n")
    except (OSError, ProtoError, ValueError, IndexError) as e:
        res["error"] = f"{type(e).__name__}: {e}"[:200]
    res["cpu"] = time.process_time() - c0
    q.put(res)


def measure(port, users, want, expected, a, server_pid):
    """Runs len(users) sessions at once; returns the case's figures."""
    ctx = mp.get_context("fork")
    barrier = ctx.Barrier(len(users) + 1)
    q = ctx.Queue()
    deadline = time.monotonic() + a.case_secs
    procs = [ctx.Process(target=session, args=(port, u, want, expected, a.timeout, deadline, barrier, q),
                         daemon=True) for u in users]
    results = []
    try:
        for p in procs:
            p.start()
        barrier.wait(a.timeout + 30)
        cpu0 = tree_cpu(server_pid)
        hard_end = time.monotonic() + a.case_secs + a.timeout + 30
        while len(results) < len(procs) and time.monotonic() < hard_end:
            try:
                results.append(q.get(timeout=1.0))
            except Exception:
                if not any(p.is_alive() for p in procs) and q.empty():
                    break
        cpu1 = tree_cpu(server_pid)
    finally:
        for p in procs:
            p.join(2)
            if p.is_alive():
                p.terminate()
                p.join(2)
    t0 = min((r["t0"] for r in results if r["t0"]), default=0.0)
    t1 = max((r["t1"] for r in results), default=0.0)
    secs = max(t1 - t0, 1e-9)
    ok = sum(r["ok"] for r in results)
    nbytes = sum(r["bytes"] for r in results)
    errors = [f'{r["user"]}: {r["error"]}' for r in results if r["error"]]
    missing = len(users) - len(results)
    return {"msgs": ok, "bad": sum(r["bad"] for r in results), "bytes": nbytes, "secs": secs,
            "msgs_per_s": ok / secs if ok else 0.0, "mb_per_s": nbytes / MB / secs if ok else 0.0,
            "server_cpu_s": cpu1 - cpu0, "client_cpu_s": sum(r["cpu"] for r in results),
            "errors": errors + [f"{missing} sessions gave no result"] * (missing > 0),
            "list_size": max((r["list_size"] for r in results), default=-1),
            "stat": results[0]["stat"] if results else ""}


# ----------------------------------------------------------------- main
def run(a):
    nofile = raise_nofile()
    if 2 * a.idle + 256 > nofile:
        sys.exit(f"--idle {a.idle} for two servers needs more descriptors than RLIMIT_NOFILE allows ({nofile})")
    binary = os.path.abspath(a.binary)
    if not os.access(binary, os.X_OK):
        sys.exit(f"no server binary at {binary} (build it first, or pass --binary)")
    if not os.access(a.dovecot, os.X_OK):
        log(f"no Dovecot at {a.dovecot}: the reference peer is installed by hand "
            "(apt-get install dovecot-pop3d), never by this script")
        return 2
    if os.geteuid() != 0:
        log("the private Dovecot instance needs root (it switches to its own users)")
        return 2
    sizes = [int(x) for x in a.sizes.split(",")]
    concs = [int(x) for x in a.concs.split(",")]
    if max(concs) > ACCOUNTS:
        sys.exit(f"at most {ACCOUNTS} sessions: each has its own account")
    users = [f"u{i}" for i in range(1, ACCOUNTS + 1)]
    counts = {s: (a.msgs_64k if s <= 64 * 1024 else a.msgs_1m) for s in sizes}
    pw = pwd.getpwnam(DOVECOT_USER)
    uid, gid = pw.pw_uid, pw.pw_gid

    workdir = tempfile.mkdtemp(prefix="larkpost-pop3bench-")
    os.chmod(workdir, 0o755)  # Dovecot's unprivileged processes must reach their folders
    lark_dir = os.path.join(workdir, "larkpost")
    dove_dir = os.path.join(workdir, "dovecot")
    os.makedirs(lark_dir)
    os.makedirs(dove_dir)
    srv = Server(binary, lark_dir)
    dove = Dovecot(a.dovecot, dove_dir, users, uid, gid, a.dovecot_login_procs or min(os.cpu_count() or 2, 16))
    idle = {}
    failed = False
    try:
        with open(os.path.join(lark_dir, "domain.ini"), "wb") as f:
            f.write(b"bench.invalid\r\r\n")
        for u in users:
            r = subprocess.run([binary, "--add-user", u], cwd=lark_dir, input=f"{PASSWORD}\n".encode(),
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
            if r.returncode != 0:
                raise RuntimeError(f"larkpost --add-user {u} failed: {r.stderr.decode(errors='replace')}")
        dove.setup()
        srv.start(a.start_timeout)
        dove.start(a.start_timeout)
        pids = {"larkpost": srv.proc.pid, "dovecot": dove.proc.pid}
        ports = {"larkpost": srv.pop3_port, "dovecot": dove.port}
        log(f"larkpost pid {pids['larkpost']} pop3 port {ports['larkpost']}, "
            f"dovecot pid {pids['dovecot']} port {ports['dovecot']}, in {workdir}")
        emit("binary", binary)
        emit("dovecot_version", subprocess.run([a.dovecot, "--version"], capture_output=True, text=True,
                                               timeout=10).stdout.strip())
        emit("cpus", os.cpu_count())
        emit("sessions_accounts", "own")  # session i logs in as u(i+1)
        emit("dovecot_maildir_line_ends", "crlf")
        emit("idle_target", a.idle)
        emit("runs", a.runs)
        servers = ["larkpost", "dovecot"]
        figures = {}  # (server, size, conc, idle) -> list of per-run dicts

        for size in sizes:
            sl = size_label(size)
            n = counts[size]
            msg = build_message(size)
            t = time.monotonic()
            stored = fill_larkpost(os.path.join(lark_dir, "mail"), users, n, msg)
            fill_dovecot(dove.home, users, n, msg, uid, gid)
            os.sync()  # write-back must not run during the measurements
            emit(f"fill_{sl}_msgs_per_mailbox", n)
            emit(f"fill_{sl}_mailboxes", len(users))
            emit(f"fill_{sl}_larkpost_file_bytes", stored)
            emit(f"fill_{sl}_secs", f"{time.monotonic() - t:.1f}")
            for name in servers:  # unmeasured: caches and Dovecot's index
                w = measure(ports[name], users[:max(concs)], n, msg, a, pids[name])
                if w["errors"] or w["bad"] or w["msgs"] != n * max(concs):
                    log(f"warm-up on {name} ({sl}): {w['msgs']} good, {w['bad']} bad, {w['errors'][:3]}")
                emit(f"{name}_{sl}_list_size", w["list_size"])
                emit(f"{name}_{sl}_stat", w["stat"].replace(" ", "_"))

            for nidle in ([0, a.idle] if a.idle else [0]):
                if nidle:
                    for name in servers:
                        held, fails, secs = open_idle(ports[name], nidle, a.parallel, a.timeout, 120,
                                                      b"+OK", max(20, nidle // 100))
                        idle[name] = held
                        emit(f"{name}_{sl}_idle_held", len(held))
                        emit(f"{name}_{sl}_idle_failed", fails)
                        emit(f"{name}_{sl}_idle_open_secs", f"{secs:.2f}")
                        if len(held) < nidle:
                            failed = True
                    time.sleep(a.settle)
                for conc in concs:
                    for run_no in range(a.runs):
                        order = servers if run_no % 2 == 0 else servers[::-1]
                        for name in order:
                            f = measure(ports[name], users[:conc], n, msg, a, pids[name])
                            figures.setdefault((name, size, conc, nidle), []).append(f)
                            log(f"{name} {sl} c{conc} idle{nidle} run {run_no + 1}: {f['msgs']} msgs "
                                f"{f['secs']:.2f}s {f['mb_per_s']:.0f} MB/s srv {f['server_cpu_s']:.1f}s "
                                f"cli {f['client_cpu_s']:.1f}s{' ERR ' + str(f['errors'][:2]) if f['errors'] else ''}")
                if nidle:
                    for name in servers:
                        emit(f"{name}_{sl}_idle_closed_by_server", count_closed(idle[name]))
                        for s in idle.pop(name):
                            s.close()
                    time.sleep(a.settle)

        # Figures: medians over the runs.
        for (name, size, conc, nidle), runs in figures.items():
            k = f"pop3_{name}_{size_label(size)}_c{conc}_idle{nidle}"
            want = counts[size] * conc
            verified = all(r["msgs"] == want and r["bad"] == 0 and r["bytes"] == want * size and not r["errors"]
                           for r in runs)
            mbs = [r["mb_per_s"] for r in runs]
            emit(f"{k}_msgs_per_s", f"{statistics.median(r['msgs_per_s'] for r in runs):.1f}")
            emit(f"{k}_mb_per_s", f"{statistics.median(mbs):.1f}")
            emit(f"{k}_mb_per_s_min", f"{min(mbs):.1f}")
            emit(f"{k}_mb_per_s_max", f"{max(mbs):.1f}")
            emit(f"{k}_secs", f"{statistics.median(r['secs'] for r in runs):.3f}")
            emit(f"{k}_server_cpu_s", f"{statistics.median(r['server_cpu_s'] for r in runs):.2f}")
            emit(f"{k}_client_cpu_s", f"{statistics.median(r['client_cpu_s'] for r in runs):.2f}")
            emit(f"{k}_bytes_per_run", f"{runs[0]['bytes']}")
            emit(f"{k}_expected_bytes_per_run", want * size)
            emit(f"{k}_verified", "OK" if verified else "FAIL")
            for r in runs:
                for e in r["errors"][:3]:
                    log(f"{k}: {e}")
            if not verified:
                failed = True
        for size in sizes:
            if size != 1024 * 1024:
                continue
            for conc in concs:
                for nidle in ([0, a.idle] if a.idle else [0]):
                    lk = figures.get(("larkpost", size, conc, nidle))
                    dv = figures.get(("dovecot", size, conc, nidle))
                    if not lk or not dv:
                        continue
                    lm = statistics.median(r["mb_per_s"] for r in lk)
                    dm = statistics.median(r["mb_per_s"] for r in dv)
                    k = f"target_{size_label(size)}_c{conc}_idle{nidle}"
                    emit(f"{k}_ratio", f"{lm / dm:.2f}" if dm else "nan")
                    ok = dm > 0 and lm >= dm and all(r["bad"] == 0 and not r["errors"] for r in lk + dv)
                    emit(k, "PASS" if ok else "FAIL")
                    failed |= not ok
        emit("larkpost_alive", int(srv.alive()))
        emit("dovecot_alive", int(dove.alive()))
        emit("server_log_lines", srv.log_lines())
        return 1 if failed else 0
    finally:
        for socks in idle.values():
            for s in socks:
                s.close()
        srv.stop()
        dove.stop()
        if a.keep_logs:
            os.makedirs(a.keep_logs, exist_ok=True)
            for p in (srv.log_path, dove.log_path):
                try:
                    shutil.copy(p, a.keep_logs)
                except OSError as e:
                    log(f"cannot keep {p}: {e}")
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=default_binary(),
                    help="server binary (default: ../build-bench/larkpost, else ../build/larkpost)")
    ap.add_argument("--dovecot", default="/usr/sbin/dovecot", help="the reference server (Debian dovecot-pop3d)")
    ap.add_argument("--sizes", default="65536,1048576", help="message sizes in bytes, comma list")
    ap.add_argument("--concs", default="1,8", help="concurrent sessions, comma list (at most 8)")
    ap.add_argument("--msgs-64k", type=int, default=500, help="messages per mailbox for sizes up to 64 KiB")
    ap.add_argument("--msgs-1m", type=int, default=200, help="messages per mailbox for larger sizes")
    ap.add_argument("--idle", type=int, default=1000, help="idle POP3 connections held to each server (0: none)")
    ap.add_argument("--runs", type=int, default=3, help="runs per case; the figures are their medians")
    ap.add_argument("--parallel", type=int, default=4,
                    help="idle connection attempts in flight (the server's listen backlog is small)")
    ap.add_argument("--timeout", type=float, default=30.0, help="bound on any single network wait")
    ap.add_argument("--case-secs", type=float, default=120.0, help="bound on one case's run")
    ap.add_argument("--settle", type=float, default=1.0, help="seconds after opening or closing idle connections")
    ap.add_argument("--dovecot-login-procs", type=int, default=0,
                    help="Dovecot pop3-login processes kept (0: one per CPU, at most 16)")
    ap.add_argument("--start-timeout", type=float, default=20.0, help="seconds to wait for each server")
    ap.add_argument("--keep-logs", default="", help="copy both servers' logs into this folder before cleanup")
    run_main(run, ap.parse_args())


if __name__ == "__main__":
    main()
