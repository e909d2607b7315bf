#!/usr/bin/env python3
"""login_rate.py - logins per second on one core, and the window thread during a login burst.

Starts the server binary in a temporary folder pinned to one core (taskset, so
the window thread and the password threads share it), with a self-signed
certificate (larkpost --make-cert), accounts u1..uN added with --add-user, the
submission port and the ports of implicit TLS. Then, per case (--cases):

  submission  EHLO, STARTTLS, a full handshake, EHLO, AUTH PLAIN, QUIT on SubmissionPort
  smtps       implicit TLS on SmtpsPort: a full handshake, EHLO, AUTH PLAIN, QUIT
  pop3        USER, PASS, QUIT on the clear POP3 port

--procs client processes of --threads threads each (on the other cores) log in
over and over for --secs seconds, every login on a new connection; each thread
has an account and a source address (127.1.0.N) of its own. Figures: logins/s, failures, p50/p99 of one login
(connect to the reply of AUTH or PASS), and the server's CPU time per login.

While each burst runs, a probe in this process opens a new clear POP3
connection every --probe-ms and times connect() to the complete greeting
line: the window thread answers it, so a stall shows there. The same probe on
the idle server first gives the baseline. Target: the burst's p99 at most
--stall-ms (default 50).

Prints one key=value line per figure on stdout (progress on stderr). Builds
nothing; only ever connects to 127.0.0.1. Python 3 standard library.
"""
import argparse
import base64
import multiprocessing
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time

from benchlib import HOST, Server, default_binary, emit, free_ports, greeting_seconds, log, pct, pinned, run_main

PASSWORD = "pw-bench"
CASES = ("submission", "smtps", "pop3")


class LoginFailed(Exception):
    pass


def smtp_reply(f):
    """One SMTP reply (RFC 5321 section 4.2.1): its code and last line."""
    while True:
        line = f.readline()
        if not line:
            raise LoginFailed("connection closed")
        if line[3:4] != b"-":
            return int(line[:3]), line


def expect(f, sock, line, code):
    if line:
        sock.sendall(line)
    got, text = smtp_reply(f)
    if got != code:
        raise LoginFailed(text.decode(errors="replace").strip())
    return text


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def auth_plain(user):
    return b"AUTH PLAIN " + base64.b64encode(b"\0" + user.encode() + b"\0" + PASSWORD.encode()) + b"\r\n"


def login_submission(port, user, ctx, timeout, source):
    with socket.create_connection((HOST, port), timeout, source) as raw:
        f = raw.makefile("rb")
        expect(f, raw, b"", 220)
        expect(f, raw, b"EHLO bench.test\r\n", 250)
        expect(f, raw, b"STARTTLS\r\n", 220)
        # No session is offered back: every handshake is a full one.
        with ctx.wrap_socket(raw) as tls:
            f = tls.makefile("rb")
            expect(f, tls, b"EHLO bench.test\r\n", 250)
            expect(f, tls, auth_plain(user), 235)
            expect(f, tls, b"QUIT\r\n", 221)


def login_smtps(port, user, ctx, timeout, source):
    with socket.create_connection((HOST, port), timeout, source) as raw, ctx.wrap_socket(raw) as tls:
        f = tls.makefile("rb")
        expect(f, tls, b"", 220)
        expect(f, tls, b"EHLO bench.test\r\n", 250)
        expect(f, tls, auth_plain(user), 235)
        expect(f, tls, b"QUIT\r\n", 221)


def login_pop3(port, user, _ctx, timeout, source):
    with socket.create_connection((HOST, port), timeout, source) as s:
        f = s.makefile("rb")
        for line in (b"", f"USER {user}\r\n".encode(), f"PASS {PASSWORD}\r\n".encode(), b"QUIT\r\n"):
            if line:
                s.sendall(line)
            reply = f.readline()
            if not reply.startswith(b"+OK"):
                raise LoginFailed(reply.decode(errors="replace").strip() or "connection closed")


LOGIN = {"submission": login_submission, "smtps": login_smtps, "pop3": login_pop3}


def client_process(case, port, users, start_at, stop_at, timeout, out):
    """Threads, one per account, logging in until stop_at; sends (ok, failed, latencies, first error)."""
    ctx = client_context()
    results = []

    def worker(user):
        ok = failed = 0
        latencies, error = [], ""
        while time.time() < start_at:
            time.sleep(0.001)
        while time.time() < stop_at:
            t0 = time.perf_counter()
            try:
                LOGIN[case](port, user, ctx, timeout, source_of(user))
                ok += 1
                latencies.append(time.perf_counter() - t0)
            except (OSError, LoginFailed) as e:
                failed += 1
                error = error or f"{user}: {e}"
        results.append((ok, failed, latencies, error))

    threads = [threading.Thread(target=worker, args=(u,)) for u in users]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.put((sum(r[0] for r in results), sum(r[1] for r in results), [x for r in results for x in r[2]],
             next((r[3] for r in results if r[3]), "")))


def probe(port, until, every_ms, timeout):
    """Greeting times, one new connection every every_ms until `until`; (sorted times, failures)."""
    times, fails = [], 0
    next_at = time.monotonic()
    while time.monotonic() < until:
        seconds = greeting_seconds(port, b"+OK", timeout)
        if seconds is None:
            fails += 1
        else:
            times.append(seconds * 1000)
        next_at += every_ms / 1000
        time.sleep(max(0.0, next_at - time.monotonic()))
    return sorted(times), fails


def emit_probe(prefix, times, fails):
    emit(f"{prefix}_samples", len(times))
    emit(f"{prefix}_failed", fails)
    for p in (50, 99):
        emit(f"{prefix}_p{p}_ms", f"{pct(times, p):.2f}")
    emit(f"{prefix}_max_ms", f"{times[-1]:.2f}" if times else "nan")


def cpu_seconds(pid):
    """User plus system time of the whole process (every thread), from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def source_of(user):
    """Each account logs in from an address of its own (127.1.0.N): the login
    slowdown holds parallel logins of one address, which is not what is measured."""
    n = int(user[1:])
    return (f"127.1.{n // 250}.{n % 250 + 1}", 0)


def offers_auth(port, tls_first, timeout):
    """Whether EHLO (after STARTTLS, or on implicit TLS) lists AUTH PLAIN."""
    ctx = client_context()
    try:
        with socket.create_connection((HOST, port), timeout) as raw:
            s = ctx.wrap_socket(raw) if tls_first else raw
            f = s.makefile("rb")
            expect(f, s, b"", 220)
            if not tls_first:
                expect(f, s, b"EHLO bench.test\r\n", 250)
                expect(f, s, b"STARTTLS\r\n", 220)
                s = ctx.wrap_socket(raw)
                f = s.makefile("rb")
            s.sendall(b"EHLO bench.test\r\n")
            reply = b""
            while True:
                line = f.readline()
                reply += line
                if not line or line[3:4] != b"-":
                    break
            return re.search(rb"^250[- ]AUTH\b[^\r\n]*\bPLAIN\b", reply, re.M | re.I) is not None
    except (OSError, LoginFailed):
        return False


def hash_form(folder):
    """The stored form of u1's password hash: 'argon2id m=.. t=.. p=..', or 'legacy'."""
    with open(os.path.join(folder, "popusers.ini"), "rb") as f:
        text = f.read().decode(errors="replace")
    m = re.search(r"\$argon2id\$v=\d+\$m=(\d+),t=(\d+),p=(\d+)\$", text)
    return f"argon2id m={m.group(1)}KiB t={m.group(2)} p={m.group(3)}" if m else "legacy"


def run_case(args, srv, case, port, server_cpu_pid):
    users = [f"u{i + 1}" for i in range(args.procs * args.threads)]
    # One unmeasured login per account first: an old hash is upgraded then.
    ctx = client_context()
    for u in users:
        try:
            LOGIN[case](port, u, ctx, args.timeout, source_of(u))
        except (OSError, LoginFailed) as e:
            raise RuntimeError(f"{case}: warm-up login of {u} failed: {e}\n{srv.log_tail()}")
    out = multiprocessing.Queue()
    start_at = time.time() + 0.5
    stop_at = start_at + args.secs
    procs = [multiprocessing.Process(target=client_process,
                                     args=(case, port, users[i * args.threads:(i + 1) * args.threads], start_at,
                                           stop_at, args.timeout, out))
             for i in range(args.procs)]
    for p in procs:
        p.start()
    while time.time() < start_at:
        time.sleep(0.001)
    cpu0, t0 = cpu_seconds(server_cpu_pid), time.monotonic()
    times, probe_fails = probe(srv.pop3_port, t0 + args.secs, args.probe_ms, args.timeout)
    results = [out.get() for _ in procs]
    elapsed = time.monotonic() - t0
    cpu = cpu_seconds(server_cpu_pid) - cpu0
    for p in procs:
        p.join()
    ok = sum(r[0] for r in results)
    failed = sum(r[1] for r in results)
    latencies = sorted(x * 1000 for r in results for x in r[2])
    errors = [r[3] for r in results if r[3]]
    emit(f"{case}_logins_per_s", f"{ok / elapsed:.1f}")
    emit(f"{case}_logins", ok)
    emit(f"{case}_failed", failed)
    if errors:
        log(f"{case}: first failure: {errors[0]}")
    emit(f"{case}_login_p50_ms", f"{pct(latencies, 50):.1f}")
    emit(f"{case}_login_p99_ms", f"{pct(latencies, 99):.1f}")
    emit(f"{case}_server_cpu_ms_per_login", f"{cpu * 1000 / ok:.1f}" if ok else "nan")
    emit(f"{case}_server_cpu_share", f"{cpu / elapsed:.2f}")
    emit_probe(f"{case}_burst_greeting", times, probe_fails)
    return failed == 0 and probe_fails == 0 and bool(times) and pct(times, 99) <= args.stall_ms


def run(args):
    binary = os.path.abspath(args.binary)
    allowed = sorted(os.sched_getaffinity(0))
    server_cpu = args.server_cpu if args.server_cpu is not None else allowed[0]
    client_cpus = [c for c in allowed if c != server_cpu] or allowed
    os.sched_setaffinity(0, client_cpus)
    log(f"server on cpu {server_cpu}, clients on {client_cpus[0]}-{client_cpus[-1]}")
    folder = tempfile.mkdtemp(prefix="larkpost-login-")
    srv = Server(binary, folder)
    try:
        subprocess.run([binary, "--make-cert", "localhost"], cwd=folder, check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(folder, "domain.ini"), "w") as f:
            f.write("example.org\r\n")
        for i in range(args.procs * args.threads):
            subprocess.run([binary, "--add-user", f"u{i + 1}"], cwd=folder, input=f"{PASSWORD}\n".encode(),
                           check=True, stdout=subprocess.DEVNULL, timeout=60)
        submission_port, smtps_port, pop3s_port = free_ports(3)
        settings = ["TlsCertFile=tls-cert.pem", "TlsKeyFile=tls-key.pem", f"SubmissionPort={submission_port}",
                    f"SmtpsPort={smtps_port}", f"Pop3sPort={pop3s_port}"]
        with pinned([server_cpu]):
            srv.start(args.timeout, settings)
        emit("server_cpu", server_cpu)
        emit("clients", args.procs * args.threads)
        emit("hash_added", hash_form(folder))

        times, fails = probe(srv.pop3_port, time.monotonic() + args.probe_secs, args.probe_ms, args.timeout)
        emit_probe("idle_greeting", times, fails)

        passed = True
        ports = {"submission": submission_port, "smtps": smtps_port, "pop3": srv.pop3_port}
        for case in args.cases:
            if case != "pop3" and not offers_auth(ports[case], case == "smtps", args.timeout):
                log(f"{case}: no AUTH PLAIN offered on port {ports[case]}; case skipped")
                emit(f"{case}_logins_per_s", "not offered")
                continue
            log(f"{case}: {args.procs * args.threads} clients for {args.secs:.0f}s")
            passed = run_case(args, srv, case, ports[case], srv.proc.pid) and passed
        emit("hash_after_logins", hash_form(folder))
        return 0 if passed else 1
    finally:
        srv.stop()
        if args.keep_dir:
            log(f"kept {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--binary", default=default_binary())
    ap.add_argument("--cases", type=lambda s: s.split(","), default=list(CASES), help=",".join(CASES))
    ap.add_argument("--procs", type=int, default=4, help="client processes")
    ap.add_argument("--threads", type=int, default=4, help="client threads (and accounts) per process")
    ap.add_argument("--secs", type=float, default=10, help="length of each burst")
    ap.add_argument("--probe-ms", type=float, default=20, help="interval of the greeting probe")
    ap.add_argument("--probe-secs", type=float, default=5, help="length of the idle probe")
    ap.add_argument("--stall-ms", type=float, default=50, help="target: the burst's greeting p99 at most this")
    ap.add_argument("--server-cpu", type=int, default=None, help="the core of the server (default: the first allowed)")
    ap.add_argument("--timeout", type=float, default=30)
    ap.add_argument("--keep-dir", action="store_true")
    args = ap.parse_args()
    unknown = [c for c in args.cases if c not in CASES]
    if unknown:
        ap.error(f"unknown case {unknown[0]}")
    run_main(run, args)


if __name__ == "__main__":
    main()
