#!/usr/bin/env python3
"""compare.py - the server beside its peers, one command, one table.

Builds the Release binary (../build-bench), compiles the load client and the
durable sink (gcc -O2), checks for root and the peers (Debian's postfix and
dovecot-pop3d; installed when missing, as root, with no system instance
started), then starts, all from generated configs in one temporary folder on
free ports of 127.0.0.1:

  larkpost      the binary under test (SMTP, POP3, WebMail)
  postfix       a private instance: smtpd -> cleanup (fsync) -> virtual(8) Maildir
  dovecot       a private POP3 instance over Maildirs
  durable_sink  our SMTP sink: a file per message, one syncfs per batch before its 250s

The relay case (relay_delivery.py's) starts its own: a receiving Postfix
(Maildir), a Larkpost and a second Postfix that relay to it, one client.

With a TLS case, one certificate (larkpost --make-cert localhost) serves all
of them: Larkpost's implicit-TLS ports and STARTTLS, Postfix's STARTTLS and
Dovecot's pop3s; every client connection makes a full handshake.

Servers run on one set of cores, the load client on the others (taskset).
Each case runs --runs times, the servers in turn within a run (their order
rotating), and the table gives medians with the lowest and highest run;
ratios are taken within each run, then their median. Everything started is
stopped at the end, also on Ctrl-C or SIGTERM.

Only ever connects to 127.0.0.1; nothing looks up a name.
"""
import argparse
import base64
import contextlib
import os
import platform
import pwd
import re
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import (HOST, MAIL_UID_USER, POSTFIX, Postfix, Server, stop_all, clear_files, count_closed, cpu_list,
                      enter_private_resolver, ensure_packages, free_ports, log, open_idle, parse_cpus, pinned,
                      raise_nofile, run_main, sh, split_cpus, wait_empty, wait_greeting)
from idle_connections import proc_status, sample_greetings
from pop3_retrieval import Dovecot, build_message, fill_dovecot, fill_larkpost, size_label
import relay_delivery

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DOMAIN = "example.org"
USERS = [f"u{i}" for i in range(1, 9)]
PASSWORD = "pw"
DOVECOT = "/usr/sbin/dovecot"


# ----------------------------------------------------------------- setup
def build_release():
    build = os.path.join(ROOT, "build-bench")
    sh(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DLARKPOST_TESTS=OFF"],
       stdout=subprocess.DEVNULL)
    sh(["ninja", "-C", build, "larkpost"], stdout=subprocess.DEVNULL)
    return os.path.join(build, "larkpost")


LIBS = {"loadclient": ["-lssl", "-lcrypto"]}


def compile_tools(outdir, names=("loadclient", "durable_sink")):
    tools = {}
    for name in names:
        out = os.path.join(outdir, name)
        sh(["gcc", "-O2", "-Wall", "-pthread", "-o", out, os.path.join(HERE, name + ".c")] + LIBS.get(name, []))
        tools[name] = out
    return tools


def make_certificate(binary, folder):
    """One self-signed pair for every server here; returns (certificate, key)."""
    os.makedirs(folder)
    sh([binary, "--make-cert", "localhost"], cwd=folder, stdout=subprocess.DEVNULL)
    return os.path.join(folder, "tls-cert.pem"), os.path.join(folder, "tls-key.pem")


def port_open(port):
    try:
        with socket.create_connection((HOST, port), timeout=1):
            return True
    except OSError:
        return False


def machine():
    model = "?"
    with contextlib.suppress(OSError), open("/proc/cpuinfo") as f:
        for ln in f:
            if ln.startswith("model name"):
                model = ln.split(":", 1)[1].strip()
                break
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return f"{model}, {os.cpu_count()} cores, {mem:.0f} GiB RAM, Linux {platform.release()}"


def filesystem_of(path):
    best, fs = "", "?"
    with contextlib.suppress(OSError), open("/proc/mounts") as f:
        for ln in f:
            parts = ln.split()
            if len(parts) > 2 and path.startswith(parts[1]) and len(parts[1]) > len(best):
                best, fs = parts[1], parts[2]
    return fs


# ----------------------------------------------------------------- servers
class Sink:
    def __init__(self, binary, root, cpus):
        self.binary = binary
        self.dir = os.path.join(root, "messages")
        self.root = root
        self.cpus = cpus
        self.port = free_ports(1)[0]
        self.proc = None

    def start(self, timeout):
        os.makedirs(self.dir)
        self.out_path = os.path.join(self.root, "sink.stdout")
        out = open(self.out_path, "wb")
        self.proc = subprocess.Popen(["taskset", "-c", cpu_list(self.cpus), self.binary, str(self.port), self.dir],
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        out.close()
        wait_greeting(self.port, b"220", timeout, self.proc, "durable_sink")

    def clear(self, _timeout):
        clear_files(self.dir)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc = None


class Larkpost:
    """The binary under test, through benchlib's Server, started pinned."""

    def __init__(self, binary, root, cpus, tls=None):
        self.binary = binary
        self.root = root
        self.cpus = cpus
        self.tls = tls  # (certificate, key): the implicit-TLS ports and STARTTLS/STLS
        self.srv = Server(binary, root)
        self.webmail_port = self.pop3s_port = self.smtps_port = None

    def start(self, timeout):
        with open(os.path.join(self.root, "domain.ini"), "wb") as f:
            f.write(f"{DOMAIN}\r\n".encode())  # read in text mode: CR LF is one line end
        for u in USERS:
            r = subprocess.run([self.binary, "--add-user", u], cwd=self.root, input=f"{PASSWORD}\n".encode(),
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
            if r.returncode != 0:
                raise RuntimeError(f"larkpost --add-user {u}: {r.stderr.decode(errors='replace')}")
        self.webmail_port, self.pop3s_port, self.smtps_port = free_ports(3)
        settings = ["WebMailEnabled=TRUE", f"WebMailPort={self.webmail_port}"]
        if self.tls:
            settings += [f"TlsCertFile={self.tls[0]}", f"TlsKeyFile={self.tls[1]}", f"Pop3sPort={self.pop3s_port}",
                         f"SmtpsPort={self.smtps_port}"]
        with pinned(self.cpus):
            self.srv.start(timeout, settings)

    @property
    def port(self):
        return self.srv.smtp_port

    @property
    def pid(self):
        return self.srv.proc.pid

    def mail(self, user=""):
        return os.path.join(self.root, "mail", user) if user else os.path.join(self.root, "mail")

    def spooled(self):
        with contextlib.suppress(FileNotFoundError):
            return sum(1 for e in os.scandir(self.mail()) if e.is_file() and e.name.lower().endswith((".in", ".mhd")))
        return 0

    def clear(self, timeout):
        """Waits for the spool to empty, then empties u1's mailbox."""
        left = wait_empty(self.spooled, timeout)
        if left:
            log(f"larkpost: {left} spool files left after {timeout:.0f}s")
        clear_files(self.mail("u1"))

    def stop(self):
        self.srv.stop()


# ----------------------------------------------------------------- measuring
class Client:
    def __init__(self, binary, cpus, timeout):
        self.binary = binary
        self.cpus = cpus
        self.timeout = timeout

    def run(self, *args):
        """args: the options (--tls, --starttls, --per-conn K), the mode and its arguments."""
        cmd = ["taskset", "-c", cpu_list(self.cpus), self.binary] + [str(a) for a in args]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=self.timeout)
        out = {}
        for ln in r.stdout.splitlines():
            k, _, v = ln.partition("=")
            try:
                out[k] = float(v)
            except ValueError:
                out[k] = v  # the negotiated TLS version and cipher
        if r.returncode not in (0, 1) or not out:
            raise RuntimeError(f"loadclient {' '.join(map(str, args))} failed ({r.returncode}): {r.stderr.strip()}")
        out["ok"] = r.returncode == 0
        return out


class Table:
    """Rows of (case, figure): per server the list of per-run values; ratios per run."""

    def __init__(self):
        self.rows = []
        self.failures = []  # what went wrong in a run: printed under the table, exit status 1

    def add(self, case, figure, values, peer=None, target=None):
        self.rows.append({"case": case, "figure": figure, "values": values, "peer": peer, "target": target})


def fmt(v):
    if v != v:  # NaN
        return "-"
    a = abs(v)
    if a >= 1000:
        return f"{v:,.0f}"
    if a >= 100:
        return f"{v:.0f}"
    if a >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def summary(vals):
    vals = [v for v in vals if v == v]
    if not vals:
        return "-"
    med = statistics.median(vals)
    if len(vals) == 1:
        return fmt(med)
    return f"{fmt(med)} ({fmt(min(vals))}-{fmt(max(vals))})"


def ratios(a, b):
    return [x / y if y else float("nan") for x, y in zip(a, b)]


def median(vals):
    vals = [v for v in vals if v == v]
    return statistics.median(vals) if vals else float("nan")


COLUMNS = ["larkpost", "postfix", "dovecot", "sink"]


def render(table):
    head = ["Case", "Figure", "Larkpost", "Postfix", "Dovecot", "Sink", "Larkpost / peer", "Larkpost / sink",
            "Target"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in table.rows:
        v = r["values"]
        cells = [r["case"], r["figure"]] + [summary(v[c]) if c in v else "" for c in COLUMNS]
        lk = v.get("larkpost", [])
        cells.append(summary(ratios(lk, v[r["peer"]])) if r["peer"] and r["peer"] in v else "")
        cells.append(summary(ratios(lk, v["sink"])) if "sink" in v else "")
        t = r["target"]
        if t:
            text, ok = t
            cells.append(f"{text}: {'PASS' if ok else 'FAIL'}")
        else:
            cells.append("")
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def smtp_runs(a, servers, names, client, size, conns, options=(), what="smtp"):
    """--runs runs of one SMTP case, the servers in turn (the order rotating); per server the runs' results."""
    cap = max(100, min(a.smtp_max_msgs, a.smtp_case_mib * 2**20 // size))
    per = {n: [] for n in names}
    for run in range(a.runs):
        k = run % len(names)
        for n in names[k:] + names[:k]:
            servers[n].clear(a.drain_secs)
            os.sync()  # write-back from the last run must not land in this one
            res = client.run(*options, "smtp", servers[n].port, conns, size, cap, a.smtp_secs, f"u1@{DOMAIN}")
            per[n].append(res)
            log(f"{what} {size_label(size)} c{conns} run {run + 1} {n}: {res['msgs']:.0f} msgs "
                f"{res['msgs_per_s']:.0f}/s p50 {res['p50_ms']:.1f} ms p99 {res['p99_ms']:.1f} ms {res.get('tls', '')}"
                f"{'' if res['ok'] else ' (failures: %d)' % (res['failed'] + res['sessions_failed'])}")
    return per


def per_run(per, keys):
    """{key: {server: [value per run]}}"""
    return {k: {n: [r[k] for r in runs] for n, runs in per.items()} for k in keys}


SMTP_FIGURES = ("msgs_per_s", "mb_per_s", "p50_ms", "p99_ms")


def smtp_cases(a, servers, client, table):
    names = ["larkpost", "postfix", "sink"]
    postfix_c8 = {}  # size -> Postfix's msg/s per run at 8 connections
    for size in a.sizes:
        for conns in a.conns:
            per = smtp_runs(a, servers, names, client, size, conns)
            case = f"SMTP {size_label(size).upper()}iB x{conns}"
            vals = per_run(per, SMTP_FIGURES)
            pf = median(ratios(vals["msgs_per_s"]["larkpost"], vals["msgs_per_s"]["postfix"]))
            sk = median(ratios(vals["msgs_per_s"]["larkpost"], vals["msgs_per_s"]["sink"]))
            targets = []
            if conns == 8:
                postfix_c8[size] = vals["msgs_per_s"]["postfix"]
            if size <= 64 * 1024 and conns in (8, 64):
                # Both targets are set against Postfix's best figure, its 8-connection one (its 64-connection
                # figure is held down by stalls of its own); without that case, its figure at 64.
                want = 1.5 if conns == 8 else 2.0
                best = postfix_c8.get(size)
                if conns == 64 and best is not None:
                    vs8 = median(ratios(vals["msgs_per_s"]["larkpost"], best))
                    targets.append((f">= {want}x Postfix's x8", vs8 >= want))
                else:
                    targets.append((f">= {want}x Postfix", pf >= want))
            if size >= 2**20:
                targets.append((">= Postfix", pf >= 1.0))
            targets.append((">= 0.8x sink", sk >= 0.8))
            text = ", ".join(t for t, _ in targets)
            table.add(case, "msg/s", vals["msgs_per_s"], "postfix", (text, all(ok for _, ok in targets)))
            table.add(case, "MB/s", vals["mb_per_s"], "postfix")
            table.add(case, "p50 ms", vals["p50_ms"], "postfix")
            p99_target = None
            if conns == 8:
                p99_target = ("< 20 ms", median(vals["p99_ms"]["larkpost"]) < 20)
            table.add(case, "p99 ms", vals["p99_ms"], "postfix", p99_target)
            if any(not r["ok"] for n in names for r in per[n]):
                table.failures.append(f"{case}: some messages or sessions failed")


def smtp_tls_cases(a, servers, client, table):
    """STARTTLS beside Postfix's: the sessions held for the run, and a new
    connection (so a new TLS session) for every --tls-per-conn messages."""
    names = ["larkpost", "postfix"]
    for size in a.tls_sizes:
        for conns in a.tls_conns:
            for per_conn in a.tls_per_conn:
                options = ["--starttls", "--per-conn", per_conn]
                per = smtp_runs(a, servers, names, client, size, conns, options, "smtp starttls")
                case = f"SMTP STARTTLS {size_label(size).upper()}iB x{conns}" + \
                    (f", {per_conn} msg/conn" if per_conn else "")
                vals = per_run(per, SMTP_FIGURES)
                ok = median(ratios(vals["msgs_per_s"]["larkpost"], vals["msgs_per_s"]["postfix"])) >= 1.0
                table.add(case, "msg/s", vals["msgs_per_s"], "postfix", (">= Postfix", ok))
                table.add(case, "p50 ms", vals["p50_ms"], "postfix")
                table.add(case, "p99 ms", vals["p99_ms"], "postfix")
                if any(not r["ok"] for n in names for r in per[n]):
                    table.failures.append(f"{case}: some messages or sessions failed")


def pop3_cases(a, lark, dove, client, table, uid, gid, variants):
    """variants: "clear" (the POP3 ports), "tls" (the implicit-TLS ports), each over the same mailboxes."""
    names = ["larkpost", "dovecot"]
    ways = {"clear": ([], {"larkpost": lark.srv.pop3_port, "dovecot": dove.port}, "POP3"),
            "tls": (["--tls"], {"larkpost": lark.pop3s_port, "dovecot": dove.tls_port}, "POP3S")}
    for size in a.pop3_sizes:
        n = a.pop3_msgs_64k if size <= 64 * 1024 else a.pop3_msgs_1m
        msg = build_message(size)
        fill_larkpost(lark.mail(), USERS, n, msg)
        fill_dovecot(dove.home, USERS, n, msg, uid, gid)
        os.sync()
        for name in names:  # unmeasured pass: caches, and Dovecot's index
            client.run("pop3", ways["clear"][1][name], max(a.sessions), PASSWORD, size)
        for variant in variants:
            options, ports, label = ways[variant]
            for sessions in a.sessions:
                pop3_case(a, client, table, names, options, ports, f"{label} {size_label(size).upper()}iB x{sessions}",
                          sessions, size, n)
        for u in USERS:
            clear_files(lark.mail(u))


def pop3_case(a, client, table, names, options, ports, case, sessions, size, n):
    per = {nm: [] for nm in names}
    for run in range(a.runs):
        for name in (names if run % 2 == 0 else names[::-1]):
            res = client.run(*options, "pop3", ports[name], sessions, PASSWORD, size)
            if res["msgs"] != n * sessions:
                res["ok"] = False
            per[name].append(res)
            log(f"{case} run {run + 1} {name}: {res['msgs']:.0f} msgs {res['mb_per_s']:.0f} MB/s "
                f"{res.get('tls', '')}{'' if res['ok'] else ' (NOT VERIFIED)'}")
    vals = per_run(per, ("msgs_per_s", "mb_per_s"))
    table.add(case, "msg/s", vals["msgs_per_s"], "dovecot")
    ok = median(ratios(vals["mb_per_s"]["larkpost"], vals["mb_per_s"]["dovecot"])) >= 1.0
    table.add(case, "MB/s", vals["mb_per_s"], "dovecot", (">= Dovecot", ok))
    if any(not r["ok"] for nm in names for r in per[nm]):
        table.failures.append(f"{case}: some RETRs failed or had the wrong size")


def webmail_cases(a, lark, client, table):
    n = a.webmail_msgs
    fill_larkpost(lark.mail(), ["u1"], n, build_message(a.webmail_size))
    os.sync()
    auth = base64.b64encode(f"u1:{PASSWORD}".encode()).decode()
    pages = {"list": ["/u1"], "read": [f"/u1/read-{i}.cgi" for i in range(1, n + 1)]}
    client.run("http", lark.webmail_port, a.webmail_conns, 1, auth, *pages["list"])  # warm-up
    for kind, paths in pages.items():
        vals = {"pages_per_s": [], "p99_ms": []}
        for run in range(a.runs):
            res = client.run("http", lark.webmail_port, a.webmail_conns, a.webmail_secs, auth, *paths)
            vals["pages_per_s"].append(res["pages_per_s"])
            vals["p99_ms"].append(res["p99_ms"])
            log(f"webmail {kind} run {run + 1}: {res['pages_per_s']:.0f} pages/s, {res['failed']:.0f} failed")
            if not res["ok"]:
                table.failures.append(f"WebMail {kind}: {res['failed']:.0f} requests failed")
        case = f"WebMail {kind} ({n} msgs) x{a.webmail_conns}"
        table.add(case, "pages/s", {"larkpost": vals["pages_per_s"]})
        table.add(case, "p99 ms", {"larkpost": vals["p99_ms"]})
    clear_files(lark.mail("u1"))


def idle_cases(a, binary, workdir, cpus, table):
    """A fresh server per run: memory a run has grown stays with the process,
    so a second run on the same one would count no growth."""
    per_conn, g0, g1, gr = [], [], [], []
    for run in range(a.runs):
        lark = Larkpost(binary, os.path.join(workdir, f"idle-{run + 1}"), cpus)
        os.makedirs(lark.root)
        lark.start(a.start_timeout)
        try:
            per, m0, m1 = one_idle_run(a, lark, run, table)
            per_conn.append(per)
            g0.append(m0)
            g1.append(m1)
            gr.append(m1 / m0 if m0 else float("nan"))
        finally:
            lark.stop()
    case = f"Idle SMTP x{a.idle}"
    table.add(case, "RSS B/conn", {"larkpost": per_conn}, None, ("< 2048", median(per_conn) < 2048))
    table.add(case, "greeting us, none idle", {"larkpost": g0})
    table.add(case, "greeting us, all idle", {"larkpost": g1})
    table.add(case, "greeting ratio", {"larkpost": gr}, None, ("<= 2x", median(gr) <= 2.0))


def one_idle_run(a, lark, run, table):
    """Resident bytes per idle connection and the median greetings (us) without and with them."""
    sample_greetings(lark.port, 50, 10)  # warm-up
    base, _ = sample_greetings(lark.port, a.greet_samples, 10)
    before = proc_status(lark.pid)["VmRSS"]
    held, fails, secs = open_idle(lark.port, a.idle, 4, 10, 300, b"220 ", max(50, a.idle // 100))
    try:
        time.sleep(1)
        after = proc_status(lark.pid)["VmRSS"]
        loaded, _ = sample_greetings(lark.port, a.greet_samples, 10)
    finally:
        for s in held:
            s.close()
    per = (after - before) * 1024 / len(held) if held else float("nan")
    m0, m1 = median([v * 1e6 for v in base]), median([v * 1e6 for v in loaded])
    log(f"idle run {run + 1}: {len(held)} held ({fails} failed, {secs:.1f}s), {per:.0f} B each, "
        f"greeting {m0:.0f} -> {m1:.0f} us")
    if len(held) < a.idle:
        table.failures.append(f"idle: only {len(held)} of {a.idle} connections held")
    return per, m0, m1


def session_cpu_secs(sid):
    """CPU seconds of every process of the session sid (a server started in a session of its own)."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for e in os.scandir("/proc"):
        if not e.name.isdigit():
            continue
        with contextlib.suppress(OSError, IndexError, ValueError):
            with open(os.path.join(e.path, "stat")) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[3]) == sid:  # field 6, the session
                total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / tick


def handshake_cases(a, binary, workdir, core, tls, uid, gid, client, table):
    """Full handshakes a second with the server on one core: Larkpost's
    pop3s beside Dovecot's (one long-lived login process, its best on one
    core), and Larkpost's smtps; instances of their own, pinned to core."""
    lark = Larkpost(binary, os.path.join(workdir, "hs-larkpost"), [core], tls)
    os.makedirs(lark.root)
    droot = os.path.join(workdir, "hs-dovecot")
    os.makedirs(droot)
    dove = Dovecot(DOVECOT, droot, USERS[:1], uid, gid, 1, tls)
    started = []
    try:
        lark.start(a.start_timeout)
        started.append(lark)
        dove.setup()
        with pinned([core]):
            dove.start(a.start_timeout)
        started.append(dove)
        targets = {"larkpost pop3s": (lark.pop3s_port, lark.pid), "dovecot pop3s": (dove.tls_port, dove.proc.pid),
                   "larkpost smtps": (lark.smtps_port, lark.pid)}
        names = list(targets)
        per = {n: {"handshakes_per_s": [], "cpu_pct": []} for n in names}
        for run in range(a.runs):
            k = run % len(names)
            for n in names[k:] + names[:k]:
                port, sid = targets[n]
                cpu0 = session_cpu_secs(sid)
                res = client.run("handshake", port, a.handshake_conns, a.handshake_secs)
                busy = 100 * (session_cpu_secs(sid) - cpu0) / res["secs"]
                per[n]["handshakes_per_s"].append(res["handshakes_per_s"])
                per[n]["cpu_pct"].append(busy)
                log(f"handshakes run {run + 1} {n}: {res['handshakes_per_s']:.0f}/s, server core {busy:.0f}% busy, "
                    f"{res['failed']:.0f} failed {res.get('tls', '')}")
                if not res["ok"]:
                    table.failures.append(f"handshakes {n}: {res['failed']:.0f} failed")
        case = f"TLS handshakes, 1 core, x{a.handshake_conns}"
        for fig, key in (("handshakes/s", "handshakes_per_s"), ("server CPU %", "cpu_pct")):
            table.add(case + " pop3s", fig, {"larkpost": per["larkpost pop3s"][key],
                                             "dovecot": per["dovecot pop3s"][key]}, "dovecot")
            table.add(case + " smtps", fig, {"larkpost": per["larkpost smtps"][key]})
    finally:
        for srv in reversed(started):
            srv.stop()


def open_held(port, n, ctx, greeting):
    """n connections opened one after another, each held once its greeting
    came; with ctx each finished a full TLS handshake first. (held, failures)"""
    held, fails = [], 0
    for _ in range(n):
        try:
            s = socket.create_connection((HOST, port), timeout=10)
            if ctx:
                s = ctx.wrap_socket(s)
            if s.recv(512).startswith(greeting):
                held.append(s)
                continue
            s.close()
        except OSError:
            pass
        fails += 1
    return held, fails


def idle_tls_cases(a, binary, workdir, cpus, tls, table):
    """Resident bytes per idle POP3 connection, clear and TLS (handshake done,
    greeting read), each on a fresh server: memory a server has grown stays."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.options |= ssl.OP_NO_TICKET
    per = {"clear": [], "tls": []}
    for run in range(a.runs):
        for kind in ("clear", "tls") if run % 2 == 0 else ("tls", "clear"):
            lark = Larkpost(binary, os.path.join(workdir, f"idletls-{run + 1}-{kind}"), cpus, tls)
            os.makedirs(lark.root)
            lark.start(a.start_timeout)
            try:
                port = lark.pop3s_port if kind == "tls" else lark.srv.pop3_port
                before = proc_status(lark.pid)["VmRSS"]
                held, fails = open_held(port, a.idle_tls, ctx if kind == "tls" else None, b"+OK")
                time.sleep(1)
                after = proc_status(lark.pid)["VmRSS"]
                closed = count_closed(held)
                for s in held:
                    s.close()
            finally:
                lark.stop()
            b = (after - before) * 1024 / len(held) if held else float("nan")
            per[kind].append(b)
            log(f"idle POP3 {kind} run {run + 1}: {len(held)} held ({fails} failed, {closed} closed by the server), "
                f"VmRSS {before} -> {after} KiB, {b:.0f} B each")
            if len(held) < a.idle_tls or closed:
                table.failures.append(f"idle POP3 {kind}: {len(held)} of {a.idle_tls} held, {closed} closed")
    case = f"Idle POP3 x{a.idle_tls}"
    table.add(case, "RSS B/conn, clear", {"larkpost": per["clear"]})
    table.add(case, "RSS B/conn, TLS", {"larkpost": per["tls"]})
    table.add(case, "RSS B/conn, TLS - clear", {"larkpost": [t - c for t, c in zip(per["tls"], per["clear"])]})


def relay_cases(a, binary, workdir, server_cpus, client_cpus, table, info):
    """relay_delivery.py's cases: a receiving Postfix, Larkpost and Postfix as
    the relay beside each other, fed by the same client."""
    root = os.path.join(workdir, "relay")
    os.makedirs(root)
    ra = argparse.Namespace(cases=list(relay_delivery.CASES), runs=a.runs, start_timeout=a.start_timeout, dkim=False,
                            **{k[len("relay_"):]: v for k, v in vars(a).items() if k.startswith("relay_")})
    per, failures, versions = relay_delivery.run_relays(ra, binary, root, server_cpus, client_cpus)
    info.setdefault("postfix", versions["postfix"])
    table.failures += failures

    def vals(key, scale=1.0):
        return {n: [r[key] * scale for r in runs] for n, runs in per.items()}

    def med(key):
        return median(ratios(vals(key)["larkpost"], vals(key)["postfix"]))

    case = f"Relay, one message on an idle server (x{ra.samples})"
    table.add(case, "250 to Maildir p50 ms", vals("idle_p50_s", 1e3), "postfix",
              ("< 100 ms", median(vals("idle_p50_s", 1e3)["larkpost"]) < 100))
    for key, case in (("sustained", f"Relay {ra.messages:,} msgs x1 rcpt, {ra.clients} clients"),
                      ("fanout", f"Relay {ra.fanout_messages:,} msgs x{ra.fanout_rcpts} rcpts, {ra.clients} clients")):
        table.add(case, "msg/s", vals(f"{key}_msgs_per_s"), "postfix", (">= Postfix", med(f"{key}_msgs_per_s") >= 1))
        table.add(case, "250 to Maildir p50 ms", vals(f"{key}_p50_s", 1e3), "postfix")
        table.add(case, "250 to Maildir p99 ms", vals(f"{key}_p99_s", 1e3), "postfix")
    # Delivery alone: the queue filled while held, then released at once; no target of the issue's.
    case = f"Relay backlog of {ra.messages:,} msgs x1 rcpt, released at once"
    table.add(case, "msg/s", vals("backlog_msgs_per_s"), "postfix")
    table.add(case, "release to Maildir p50 ms", vals("backlog_p50_s", 1e3), "postfix")
    table.add(case, "release to Maildir p99 ms", vals("backlog_p99_s", 1e3), "postfix")


# ----------------------------------------------------------------- main
def run(a):
    t_start = time.monotonic()
    cases = set(a.cases.split(","))
    unknown = cases - set(CASES)
    if unknown:
        sys.exit(f"unknown cases: {', '.join(sorted(unknown))}")
    need_postfix = bool(cases & {"smtp", "smtptls"})
    need_dovecot = bool(cases & {"pop3", "pop3tls", "handshake"})
    need_tls = bool(cases & {"smtptls", "pop3tls", "handshake", "idletls"})
    need_peers = need_postfix or need_dovecot or "relay" in cases
    if os.geteuid() != 0 and need_peers:
        log("the peers need root (Postfix and Dovecot switch to their own users); "
            "run as root, or pick --cases webmail,idle")
        return 2
    # The package registry is reached by name: install before the private
    # resolver, inside which no name resolves.
    if need_peers and not ensure_packages((("postfix", POSTFIX), ("dovecot-pop3d", DOVECOT)), a.no_install):
        return 2
    if os.geteuid() == 0:
        enter_private_resolver()
    else:
        log("not root: no private resolver; WebMail and idle cases only look up nothing by design")
    # The source the binary is built from, as it is now (later edits do not count).
    rev = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"], capture_output=True,
                         text=True).stdout.strip()
    binary = os.path.abspath(a.binary) if a.binary else build_release()
    if not os.access(binary, os.X_OK):
        sys.exit(f"no server binary at {binary}")
    if need_peers and port_open(25):
        log("note: something listens on 127.0.0.1:25; this command never starts or uses it")
    nofile = raise_nofile()
    if "idle" in cases and a.idle + 256 > nofile:
        sys.exit(f"--idle {a.idle} needs more descriptors than RLIMIT_NOFILE allows ({nofile})")
    if "idletls" in cases and a.idle_tls + 256 > nofile:
        sys.exit(f"--idle-tls {a.idle_tls} needs more descriptors than RLIMIT_NOFILE allows ({nofile})")

    server_cpus, client_cpus = split_cpus(a.server_cpus, a.client_cpus)
    os.sched_setaffinity(0, client_cpus)  # this script's own sampling runs on the client's cores
    workdir = tempfile.mkdtemp(prefix="larkpost-compare-")
    os.chmod(workdir, 0o755)  # the peers' unprivileged processes must reach their folders
    mail_user = pwd.getpwnam(MAIL_UID_USER)
    uid, gid = mail_user.pw_uid, mail_user.pw_gid
    started = []
    table = Table()
    info = {}
    try:
        tools = compile_tools(workdir)
        client = Client(tools["loadclient"], client_cpus, a.client_timeout)
        tls = make_certificate(binary, os.path.join(workdir, "tls")) if need_tls else None
        lark = Larkpost(binary, os.path.join(workdir, "larkpost"), server_cpus, tls)
        os.makedirs(lark.root)
        lark.start(a.start_timeout)
        started.append(lark)
        servers = {"larkpost": lark}
        if need_postfix:
            pf = Postfix(os.path.join(workdir, "postfix"), server_cpus, tls if "smtptls" in cases else None)
            pf.setup(uid, gid)
            pf.start(a.start_timeout)
            started.append(pf)
            info["postfix"] = pf.version()
            servers.update(postfix=pf)
        if "smtp" in cases:
            sink = Sink(tools["durable_sink"], os.path.join(workdir, "sink"), server_cpus)
            os.makedirs(sink.root)
            sink.start(a.start_timeout)
            started.append(sink)
            servers.update(sink=sink)
        dove = None
        if need_dovecot:
            info["dovecot"] = subprocess.run([DOVECOT, "--version"], capture_output=True, text=True).stdout.strip()
        if cases & {"pop3", "pop3tls"}:
            droot = os.path.join(workdir, "dovecot")
            os.makedirs(droot)
            dove = Dovecot(DOVECOT, droot, USERS, uid, gid, min(len(server_cpus), 16),
                           tls if "pop3tls" in cases else None)
            dove.setup()
            with pinned(server_cpus):
                dove.start(a.start_timeout)
            started.append(dove)
        log(f"servers on cores {cpu_list(server_cpus)}, load client on cores {cpu_list(client_cpus)}; "
            f"folder {workdir}")

        if "smtp" in cases:
            smtp_cases(a, servers, client, table)
        if "smtptls" in cases:
            smtp_tls_cases(a, servers, client, table)
        variants = [v for v, c in (("clear", "pop3"), ("tls", "pop3tls")) if c in cases]
        if variants:
            pop3_cases(a, lark, dove, client, table, uid, gid, variants)
        if "webmail" in cases:
            webmail_cases(a, lark, client, table)
        if "idle" in cases:
            idle_cases(a, binary, workdir, server_cpus, table)
        if "handshake" in cases:
            handshake_cases(a, binary, workdir, server_cpus[0], tls, uid, gid, client, table)
        if "idletls" in cases:
            idle_tls_cases(a, binary, workdir, server_cpus, tls, table)
        if "relay" in cases:
            relay_cases(a, binary, workdir, server_cpus, client_cpus, table, info)
        if not lark.srv.alive():
            table.failures.append("larkpost exited during the run")
        with open(lark.srv.log_path, "rb") as f:
            relayed = sum(1 for ln in f if re.search(rb" Relay \d", ln))
        if relayed:  # every message here is for a local account: relaying means a setup fault
            table.failures.append(f"larkpost logged {relayed} relay lines (see server.log with --keep-dir)")
        fs = filesystem_of(workdir)
    finally:
        stop_all(started)
        if a.keep_dir:
            log(f"kept {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)

    mins = (time.monotonic() - t_start) / 60
    print(f"{time.strftime('%Y-%m-%d')}, {machine()}; folders on {fs}")
    print(f"larkpost {rev} (Release)" + "".join(f", {k} {v}" for k, v in info.items()) +
          f"; servers on cores {cpu_list(server_cpus)}, client on {cpu_list(client_cpus)}; "
          f"{a.runs} run(s) per case{', quick mode' if a.quick else ''}; {mins:.1f} minutes")
    print()
    print(render(table))
    for f in table.failures:
        print(f"\nNOTE: {f}")
    return 1 if table.failures else 0


CASES = ("smtp", "pop3", "webmail", "idle", "smtptls", "pop3tls", "handshake", "idletls", "relay")


def int_list(text):
    return [int(x) for x in text.split(",") if x]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cases", default=",".join(CASES), help="comma list of " + ", ".join(CASES))
    ap.add_argument("--runs", type=int, default=3, help="runs per case (medians and spread over them)")
    ap.add_argument("--quick", action="store_true", help="short runs: a couple of minutes in all")
    ap.add_argument("--binary", default="", help="use this server binary instead of building ../build-bench")
    ap.add_argument("--no-install", action="store_true", help="never install the peers")
    ap.add_argument("--server-cpus", default="", help="cores for the servers, e.g. 0-6 (with --client-cpus)")
    ap.add_argument("--client-cpus", default="", help="cores for the load client, e.g. 7-14")
    ap.add_argument("--sizes", type=int_list, default=[1024, 65536, 1048576], help="SMTP message sizes, bytes")
    ap.add_argument("--conns", type=int_list, default=[1, 8, 64], help="SMTP connections")
    ap.add_argument("--smtp-secs", type=float, default=8.0, help="bound on one SMTP run")
    ap.add_argument("--smtp-max-msgs", type=int, default=50000, help="bound on one SMTP run's messages")
    ap.add_argument("--smtp-case-mib", type=int, default=512, help="bound on one SMTP run's message text, MiB")
    ap.add_argument("--drain-secs", type=float, default=120.0,
                    help="wait at most this long for a server's queue to empty before the next run")
    ap.add_argument("--pop3-sizes", type=int_list, default=[65536, 1048576], help="POP3 message sizes, bytes")
    ap.add_argument("--sessions", type=int_list, default=[1, 8], help="POP3 sessions (at most 8)")
    ap.add_argument("--pop3-msgs-64k", type=int, default=500, help="messages per mailbox up to 64 KiB")
    ap.add_argument("--pop3-msgs-1m", type=int, default=200, help="messages per mailbox above 64 KiB")
    ap.add_argument("--webmail-conns", type=int, default=8, help="WebMail clients at once")
    ap.add_argument("--webmail-secs", type=float, default=5.0, help="length of one WebMail run")
    ap.add_argument("--webmail-msgs", type=int, default=50, help="messages in the listed mailbox")
    ap.add_argument("--webmail-size", type=int, default=4096, help="size of each of them")
    ap.add_argument("--idle", type=int, default=10000, help="idle SMTP connections held")
    ap.add_argument("--greet-samples", type=int, default=300, help="greetings timed with and without them")
    ap.add_argument("--tls-sizes", type=int_list, default=[1024], help="SMTP STARTTLS message sizes, bytes")
    ap.add_argument("--tls-conns", type=int_list, default=[8], help="SMTP STARTTLS connections")
    ap.add_argument("--tls-per-conn", type=int_list, default=[0, 1],
                    help="SMTP STARTTLS messages per connection before a new one (0: one for the run)")
    ap.add_argument("--handshake-conns", type=int, default=8, help="handshake clients at once")
    ap.add_argument("--handshake-secs", type=float, default=5.0, help="length of one handshake run")
    ap.add_argument("--idle-tls", type=int, default=2000, help="idle POP3 connections held, clear and TLS")
    relay_delivery.add_arguments(ap, "relay-")
    ap.add_argument("--start-timeout", type=float, default=30.0, help="seconds to wait for each server")
    ap.add_argument("--client-timeout", type=float, default=600.0, help="bound on one load client run")
    ap.add_argument("--keep-dir", action="store_true", help="keep the temporary folder (logs) at the end")
    a = ap.parse_args()
    if a.quick:
        a.runs = min(a.runs, 2) if "--runs" not in sys.argv else a.runs
        a.smtp_secs, a.smtp_case_mib = 2.0, 128
        a.pop3_msgs_64k, a.pop3_msgs_1m = 100, 30
        a.webmail_secs, a.greet_samples = 1.0, 100
        a.handshake_secs = 2.0
        a.relay_messages, a.relay_fanout_messages, a.relay_samples = 200, 20, 5
    if max(a.sessions) > len(USERS):
        sys.exit(f"at most {len(USERS)} POP3 sessions: each reads its own mailbox")
    # Ctrl-C unwinds and stops everything even when started where SIGINT was ignored (a background job).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    run_main(run, a)


if __name__ == "__main__":
    main()
