#!/usr/bin/env python3
"""smtp_ingest.py - how fast the server takes in mail over SMTP.

Starts the server binary in a temporary folder (registry.ini with free ports,
domain.ini serving example.org, one account u1, stdout to server.log there),
then for every message size (--sizes, 1 KiB, 64 KiB, 1 MiB) and every number
of connections (--conns, 1, 8, 64) runs one case: each connection is one
session (greeting, HELO, then per message MAIL FROM / RCPT TO / DATA / the
message / "." and finally QUIT), in lock step, one command at a time. The
sessions are opened --parallel at a time up to HELO; then the clock starts
and they all send. A case ends when --messages messages (fewer for large sizes: --case-mib) have been
started or --secs have passed; messages under way are finished.

For each case it reports messages per second and MB/s (10^6 bytes of message
text, the final "." line not counted) over the time from the start to the
last "250" after a message, and the latency from MAIL FROM to that "250".
The server replies "250 OK" to the data only once the message is on stable
storage, so the figures depend on the disk's fsync.

At the end it checks that mail/u1/ holds one file per accepted message.
No targets are set. Exit status 0 when every message was accepted and the
mailbox holds them all, 1 otherwise, 2 when the server did not start.

Prints one key=value line per figure on stdout (progress goes to stderr).
Builds nothing; only ever connects to 127.0.0.1. Python 3 standard library.
"""
import argparse
import collections
import os
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import HOST, Server, default_binary, emit, log, pct, raise_nofile, run_main

DOMAIN = "example.org"
USER = "u1"
PASSWORD = "bench-password"
# The account line as the server stores it, for a binary without --add-user.
FALLBACK_USER_LINE = b"'u1';'00000000';'';''\r\r\n"
LINE = 78  # message text characters per line, CR LF not counted


def size_label(n):
    if n % (1024 * 1024) == 0:
        return f"{n // (1024 * 1024)}m"
    if n % 1024 == 0:
        return f"{n // 1024}k"
    return f"{n}b"


def message_parts(size, conn, seq):
    """The message's header lines (unique per message) and the length of the
    body that makes the whole exactly `size` bytes. No line of the message
    starts with '.', so nothing needs dot-stuffing (RFC 5321 section 4.5.2)."""
    head = (f"From: <bench@{DOMAIN}>\r\n"
            f"To: <{USER}@{DOMAIN}>\r\n"
            f"Subject: ingest {size}\r\n"
            f"Message-ID: <{conn:04d}.{seq:08d}@{DOMAIN}>\r\n"
            "\r\n").encode()
    return head, size - len(head)


_bodies = {}


def body_bytes(n):
    """n bytes of 'x' lines, each ending CR LF (one copy shared by all messages)."""
    if n not in _bodies:
        full, rest = divmod(n, LINE + 2)
        lines = [b"x" * LINE + b"\r\n"] * full
        if rest >= 2:
            lines.append(b"x" * (rest - 2) + b"\r\n")
        elif rest == 1:
            lines[0] = b"x" * (LINE + 1) + b"\r\n"
        _bodies[n] = b"".join(lines)
        assert len(_bodies[n]) == n
    return _bodies[n]


def filesystem_of(path):
    """Type and device of the mount holding path, from /proc/self/mounts."""
    best, found = "", "unknown"
    real = os.path.realpath(path)
    try:
        with open("/proc/self/mounts") as f:
            for ln in f:
                dev, mnt, fstype = ln.split()[:3]
                if (real == mnt or real.startswith(mnt.rstrip("/") + "/")) and len(mnt) >= len(best):
                    best, found = mnt, f"{fstype}:{dev}"
    except OSError:
        pass
    return found


class Conn:
    __slots__ = ("sock", "idx", "state", "inbuf", "out", "deadline", "seq", "t_msg", "registered_write")

    def __init__(self, sock, idx):
        self.sock = sock
        self.idx = idx
        self.state = "connect"
        self.inbuf = b""
        self.out = collections.deque()
        self.deadline = 0.0
        self.seq = 0
        self.t_msg = 0.0
        self.registered_write = True


# state -> reply code expected in it
EXPECT = {"greet": b"220", "helo": b"250", "mail": b"250", "rcpt": b"250", "data": b"354", "body": b"250",
          "quit": b"221"}
OPENING = ("connect", "greet", "helo")
IN_MESSAGE = ("mail", "rcpt", "data", "body")


def run_case(port, size, nconns, max_msgs, max_secs, timeout, parallel):
    """One case. The sessions are opened first, `parallel` at a time (the
    listen backlog is small), each up to its HELO reply; the clock starts when
    all are open, and then every session sends messages until the budget of
    messages or time is spent, and quits."""
    sel = selectors.DefaultSelector()
    conns = []
    taken = accepted = failed_msgs = sessions = 0
    errors = []
    latencies = []
    body = body_bytes(message_parts(size, 0, 0)[1])
    t_open = time.monotonic()
    t0 = stop_at = t_last = None

    def send(c, *chunks):
        for ch in chunks:
            c.out.append(ch if isinstance(ch, memoryview) else memoryview(ch))
        c.deadline = time.monotonic() + timeout
        flush(c)

    def flush(c):
        while c.out:
            try:
                n = c.sock.send(c.out[0])
            except BlockingIOError:
                break
            if n == len(c.out[0]):
                c.out.popleft()
            else:
                c.out[0] = c.out[0][n:]
                break
        want = bool(c.out)
        if want != c.registered_write:
            sel.modify(c.sock, selectors.EVENT_READ | (selectors.EVENT_WRITE if want else 0), c)
            c.registered_write = want

    def close(c, why=None):
        nonlocal failed_msgs
        if why is not None:
            if c.state in IN_MESSAGE:
                failed_msgs += 1
            if len(errors) < 5:
                errors.append(f"conn {c.idx} in {c.state}: {why}")
        sel.unregister(c.sock)
        c.sock.close()
        c.state = "closed"

    def next_message(c):
        nonlocal taken
        if taken < max_msgs and time.monotonic() < stop_at:
            taken += 1
            c.seq += 1
            c.state = "mail"
            c.t_msg = time.monotonic()
            send(c, f"MAIL FROM:<bench@{DOMAIN}>\r\n".encode())
        else:
            c.state = "quit"
            send(c, b"QUIT\r\n")

    def on_reply(c, reply):
        nonlocal accepted, t_last, sessions
        if not reply.startswith(EXPECT[c.state]):
            close(c, reply.decode(errors="replace").strip())
            return
        if c.state == "greet":
            c.state = "helo"
            send(c, b"HELO bench.local\r\n")
        elif c.state == "helo":
            c.state = "ready"  # waits for the others, no reply due
            sessions += 1
            c.deadline = float("inf")
        elif c.state == "body":
            now = time.monotonic()
            accepted += 1
            latencies.append(now - c.t_msg)
            t_last = now
            next_message(c)
        elif c.state == "mail":
            c.state = "rcpt"
            send(c, f"RCPT TO:<{USER}@{DOMAIN}>\r\n".encode())
        elif c.state == "rcpt":
            c.state = "data"
            send(c, b"DATA\r\n")
        elif c.state == "data":
            # The message only after 354: the server drops what came with DATA.
            c.state = "body"
            # One buffer, as a client writes it: separate small writes would
            # meet Nagle's algorithm and the peer's delayed ACK (40 ms).
            head, _ = message_parts(size, c.idx, c.seq)
            send(c, b"".join((head, body, b".\r\n")))
        elif c.state == "quit":
            close(c)

    def on_readable(c):
        try:
            chunk = c.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError as e:
            close(c, str(e))
            return
        if not chunk:
            close(c, "closed by the server")
            return
        c.inbuf += chunk
        while c.state != "closed":
            end = c.inbuf.find(b"\r\n")
            if end < 0:
                return
            line, c.inbuf = c.inbuf[:end + 2], c.inbuf[end + 2:]
            # Only the last line of a reply counts (RFC 5321 section 4.2.1: "ddd-" continues).
            if len(line) > 5 and line[3:4] == b"-":
                continue
            on_reply(c, line)

    def open_one(i):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.connect_ex((HOST, port))
        c = Conn(s, i)
        c.deadline = time.monotonic() + timeout
        conns.append(c)
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, c)

    def on_event(c, ev):
        if c.state == "connect":
            err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                close(c, f"connect: {os.strerror(err)}")
                return
            c.state = "greet"
            c.deadline = time.monotonic() + timeout
            sel.modify(c.sock, selectors.EVENT_READ, c)
            c.registered_write = False
        if ev & selectors.EVENT_WRITE and c.out:
            try:
                flush(c)
            except OSError as e:
                close(c, str(e))
                return
        if ev & selectors.EVENT_READ and c.state != "closed":
            on_readable(c)

    try:
        while True:
            if t0 is None:
                opening = sum(1 for c in conns if c.state in OPENING)
                while opening < parallel and len(conns) < nconns:
                    open_one(len(conns))
                    opening += 1
                if opening == 0 and len(conns) == nconns:
                    t0 = t_last = time.monotonic()
                    stop_at = t0 + max_secs
                    for c in conns:
                        if c.state == "ready":
                            next_message(c)
            if all(c.state == "closed" for c in conns) and t0 is not None:
                break
            for key, ev in sel.select(0.2):
                if key.data.state != "closed":
                    on_event(key.data, ev)
            now = time.monotonic()
            for c in conns:
                if c.state != "closed" and c.deadline < now:
                    close(c, f"no reply within {timeout:.0f}s")
    finally:
        for c in conns:
            if c.state != "closed":
                c.sock.close()
        sel.close()
    return {"accepted": accepted, "failed": failed_msgs, "started": taken, "secs": t_last - t0,
            "open_secs": t0 - t_open, "sessions": sessions, "latencies": sorted(latencies), "errors": errors}


def cpu_secs(pid):
    """user + system CPU seconds of a process, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def add_account(binary, workdir):
    """u1 through the server's own command, else the account line by hand."""
    try:
        r = subprocess.run([binary, "--add-user", USER], cwd=workdir, input=(PASSWORD + "\n").encode(),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        if r.returncode == 0:
            return "add-user"
        log(f"--add-user failed ({r.returncode}): {r.stdout.decode(errors='replace').strip()}")
    except (OSError, subprocess.TimeoutExpired) as e:
        log(f"--add-user failed: {e}")
    path = os.path.join(workdir, "popusers.ini")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(FALLBACK_USER_LINE)
    os.makedirs(os.path.join(workdir, "mail", USER), exist_ok=True)
    return "written"


def mailbox_files(folder):
    """Message files in a mailbox folder (dot names are copies under way)."""
    try:
        return sum(1 for e in os.scandir(folder) if e.is_file() and not e.name.startswith("."))
    except FileNotFoundError:
        return 0


def spool_files(mail):
    try:
        return sum(1 for e in os.scandir(mail) if e.is_file() and e.name.lower().endswith((".in", ".mhd")))
    except FileNotFoundError:
        return 0


def run(a):
    raise_nofile()
    binary = os.path.abspath(a.binary)
    if not os.access(binary, os.X_OK):
        sys.exit(f"no server binary at {binary} (build it first, or pass --binary)")
    sizes = [int(x) for x in a.sizes.split(",")]
    smallest = len(message_parts(0, 0, 0)[0]) + 2
    if min(sizes) < smallest:
        sys.exit(f"--sizes: a message needs at least {smallest} bytes")
    conn_counts = [int(x) for x in a.conns.split(",")]
    workdir = tempfile.mkdtemp(prefix="larkpost-bench-", dir=a.tmpdir or None)
    srv = Server(binary, workdir)
    try:
        with open(os.path.join(workdir, "domain.ini"), "wb") as f:
            f.write(f"{DOMAIN}\r\n".encode())
        how = add_account(binary, workdir)
        srv.start(a.start_timeout, [f"{name}=TRUE" for name in a.log_settings.split(",") if name])
        log(f"server pid {srv.proc.pid} in {workdir}, smtp port {srv.smtp_port}")
        emit("binary", binary)
        emit("account", how)
        emit("workdir_fs", filesystem_of(workdir))

        total_accepted = total_failed = 0
        all_ok = True
        for size in sizes:
            cap = max(1, min(a.messages, a.case_mib * 1024 * 1024 // size))
            for n in conn_counts:
                key = f"ingest_{size_label(size)}_c{n}"
                log(f"{key}: up to {cap} messages or {a.secs:.0f}s")
                srv_cpu0, own0 = cpu_secs(srv.proc.pid), os.times()
                r = run_case(srv.smtp_port, size, n, cap, a.secs, a.timeout, a.parallel)
                srv_cpu = cpu_secs(srv.proc.pid) - srv_cpu0
                own1 = os.times()
                own_cpu = (own1.user - own0.user) + (own1.system - own0.system)
                total_accepted += r["accepted"]
                total_failed += r["failed"]
                secs = r["secs"]
                rate = r["accepted"] / secs if secs > 0 else float("nan")
                lat = r["latencies"]
                emit(f"{key}_sessions", r["sessions"])
                emit(f"{key}_open_secs", f"{r['open_secs']:.2f}")
                emit(f"{key}_messages", r["accepted"])
                emit(f"{key}_failed", r["failed"])
                emit(f"{key}_secs", f"{secs:.2f}")
                emit(f"{key}_msgs_per_s", f"{rate:.1f}")
                emit(f"{key}_mb_per_s", f"{rate * size / 1e6:.2f}")
                emit(f"{key}_lat_median_ms", f"{statistics.median(lat) * 1e3:.2f}" if lat else "nan")
                emit(f"{key}_lat_p99_ms", f"{pct(lat, 99) * 1e3:.2f}")
                # Whole case, opening included: tells whether either side ran out of CPU.
                emit(f"{key}_server_cpu_s", f"{srv_cpu:.2f}")
                emit(f"{key}_client_cpu_s", f"{own_cpu:.2f}")
                for e in r["errors"]:
                    log(f"{key}: {e}")
                if r["failed"] or r["errors"] or r["accepted"] == 0 or r["sessions"] < n:
                    all_ok = False

        # Routing follows the reply: give the last copies a moment to land.
        box = os.path.join(workdir, "mail", USER)
        deadline = time.monotonic() + a.settle
        files = mailbox_files(box)
        while files != total_accepted and time.monotonic() < deadline:
            time.sleep(0.1)
            files = mailbox_files(box)
        emit("messages_accepted", total_accepted)
        emit("messages_failed", total_failed)
        emit("mailbox_files", files)
        emit("unknown_files", mailbox_files(os.path.join(workdir, "mail", "unknown")))
        emit("spool_files_left", spool_files(os.path.join(workdir, "mail")))
        box_ok = files == total_accepted
        emit("mailbox_result", "PASS" if box_ok else "FAIL")
        emit("server_log_lines", srv.log_lines())
        emit("server_alive", int(srv.alive()))
        return 0 if (all_ok and box_ok) else 1
    finally:
        srv.stop()
        if a.keep_log:
            try:
                shutil.copyfile(srv.log_path, a.keep_log)
            except OSError as e:
                log(f"cannot keep the server log: {e}")
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=default_binary(),
                    help="server binary (default: ../build-bench/larkpost, else ../build/larkpost)")
    ap.add_argument("--sizes", default="1024,65536,1048576", help="message sizes in bytes, comma separated")
    ap.add_argument("--conns", default="1,8,64", help="connection counts, comma separated")
    ap.add_argument("--messages", type=int, default=5000, help="most messages per case")
    ap.add_argument("--case-mib", type=int, default=1024,
                    help="most MiB of messages per case (bounds the disk used by large sizes)")
    ap.add_argument("--secs", type=float, default=20.0, help="no new message is started after this per case")
    ap.add_argument("--timeout", type=float, default=30.0, help="per reply")
    ap.add_argument("--parallel", type=int, default=4,
                    help="sessions being opened at a time (the SMTP listen backlog is small: "
                         "more only makes the kernel drop SYNs)")
    ap.add_argument("--settle", type=float, default=15.0,
                    help="seconds to wait for the last copies to reach the mailbox")
    ap.add_argument("--start-timeout", type=float, default=20.0, help="seconds to wait for the server's ready line")
    ap.add_argument("--tmpdir", default="", help="where the server folder is made (default: $TMPDIR or /tmp)")
    ap.add_argument("--log-settings", default="",
                    help="settings set to TRUE, comma separated (LogFile: the log file besides stdout)")
    ap.add_argument("--keep-log", default="", help="copy the server's log here before the folder is removed")
    run_main(run, ap.parse_args())


if __name__ == "__main__":
    main()
