#!/usr/bin/env python3
"""window_profile.py - what the window thread does per message received.

The server's window thread (the process's main thread: its thread id is the
process id) runs every protocol conversation; the file work of a message
belongs on the I/O stage's threads and the commit thread. This script shows
it: it starts the server binary in a temporary folder (compare.py's setup:
domain.ini serving example.org, accounts u1..u8, free ports on 127.0.0.1),
compiles loadclient.c (gcc -O2) and, for every message size (--sizes) and
number of connections (--conns), sends --messages messages to u1 through
loadclient's SMTP load three times, each pass watched by one tool:

  window   strace -C -y -p <main thread> (no -f: that thread only). strace's
           summary gives the calls per system call; its trace (-y names what
           each descriptor is) splits the calls on a descriptor by what they
           reached, so a read of a file and a read of an eventfd differ.
  threads  strace -f -y -p <pid>: the calls of every thread, by thread.
  perf     perf record -e cpu-clock -g -t <main thread> (software event; the
           hardware counters need not exist), then a perf report top list.
           This pass is not under strace: its CPU time per message is the
           thread's own (from /proc/PID/task/TID/schedstat).

strace stops the thread at every call, so its passes give counts, never
times. Counts are per message accepted (calls / messages): the opening of
the sessions, HELO and QUIT are spread over the messages.

Prints Markdown tables on stdout (progress on stderr). Exit status 0 when
every message was accepted and every tool ran, 1 otherwise, 2 when the
server did not start or a tool is missing. Needs strace (and perf for the
third pass); as root it installs Debian's strace and linux-perf when
missing (--no-install stops instead) and, like compare.py, runs in a mount
namespace whose resolver is 127.0.0.1. Only ever connects to 127.0.0.1.
"""
import argparse
import collections
import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from benchlib import default_binary, log, raise_nofile, run_main
from compare import (DOMAIN, Client, Larkpost, compile_tools, cpu_list, enter_private_resolver, filesystem_of,
                     int_list, machine, split_cpus)
from pop3_retrieval import size_label

HERE = os.path.dirname(os.path.abspath(__file__))
STRACE = "/usr/bin/strace"
PERF = "/usr/bin/perf"
TOOLS = (("strace", STRACE), ("linux-perf", PERF))  # Debian package, program

# Calls that name a path: file-system calls whatever they return.
PATH_CALLS = {
    "open", "openat", "openat2", "creat", "stat", "lstat", "statx", "newfstatat", "access", "faccessat",
    "faccessat2", "unlink", "unlinkat", "link", "linkat", "symlink", "symlinkat", "rename", "renameat",
    "renameat2", "mkdir", "mkdirat", "rmdir", "readlink", "readlinkat", "truncate", "chmod", "fchmodat", "chown",
    "lchown", "fchownat", "utimensat", "utimes", "statfs", "chdir", "mknod", "mknodat", "inotify_add_watch",
}
# Calls that reach the disk through a descriptor or for the whole system.
SYNC_CALLS = {"fsync", "fdatasync", "syncfs", "sync", "sync_file_range"}
# "name(" at the start of a trace line, after the thread id with -f; the
# first argument's descriptor annotation (-y) when there is one.
CALL_RE = re.compile(r"^(?:(\d+) +)?([a-z_0-9]+)\((?:(-?\d+)<([^>]*)>)?")
ERROR_RE = re.compile(r"= -1 E[A-Z]+")
PATH_RE = re.compile(r'"([^"]*)"')


# ----------------------------------------------------------------- strace output
def fd_kind(annotation):
    """What a descriptor reached, from strace -y's annotation: "file" for a
    path outside /dev, else the kind (TCP, pipe, eventfd, ...)."""
    if annotation.startswith("/"):
        return "device" if annotation.startswith("/dev/") else "file"
    kind = annotation.split(":", 1)
    if len(kind) == 2 and kind[0] == "anon_inode":
        return kind[1].strip("[]")
    return kind[0]


def is_fs(name, kind):
    return name in PATH_CALLS or name in SYNC_CALLS or kind in ("file", "directory")


def path_pattern(path, root):
    """A path as the server names it: relative to its folder, numbers as N
    (message files differ only in those)."""
    if path.startswith(root + "/"):
        path = path[len(root) + 1:]
    return re.sub(r"\d+", "N", path)


def read_trace(path):
    """(tid or None, call, descriptor kind or "", failed, path or "") per call
    started; calls resumed after another thread's line are counted where they
    began. The path is the file a descriptor reached, else a path call's
    first path."""
    with open(path, errors="replace") as f:
        for line in f:
            m = CALL_RE.match(line)
            if not m:
                continue  # signals, exits, "<... resumed>" lines, the summary
            tid, name, fd, ann = m.groups()
            kind = fd_kind(ann) if fd is not None else ""
            if kind == "file" and name in ("getdents64", "getdents"):
                kind = "directory"
            where = ann if kind in ("file", "directory") else ""
            if not where and name in PATH_CALLS:
                m = PATH_RE.search(line)
                where = m.group(1) if m else ""
            yield (int(tid) if tid else None), name, kind, bool(ERROR_RE.search(line)), where


def read_summary(path):
    """strace -c's table at the end of the output: call -> (calls, errors)."""
    out = {}
    with open(path, errors="replace") as f:
        for line in f:
            parts = line.split()
            if len(parts) in (5, 6) and parts[-1] != "total" and parts[0].replace(".", "", 1).isdigit():
                if all(p.isdigit() for p in parts[3:-1]):
                    out[parts[-1]] = (int(parts[3]), int(parts[4]) if len(parts) == 6 else 0)
    return out


# ----------------------------------------------------------------- tools
def tools_missing():
    return [pkg for pkg, prog in TOOLS if not os.access(prog, os.X_OK)]


def install_tools(packages):
    log(f"installing Debian's {' '.join(packages)}")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends"] + packages, env=env, check=True,
                   stdout=subprocess.DEVNULL)


def wait_for(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not happen within {timeout:.0f}s")
        time.sleep(0.05)


def file_has(path, text):
    with contextlib.suppress(OSError), open(path, errors="replace") as f:
        return text in f.read()
    return False


@contextlib.contextmanager
def attached(cmd, out, ready):
    """Runs a tracer for the body of the with: started and past `ready`
    (a callable) before, stopped with SIGINT (it detaches and writes its
    summary) after. Its stderr goes to out + ".err"."""
    with open(out + ".err", "wb") as err:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    try:
        wait_for(lambda: ready() or proc.poll() is not None, 20, f"{cmd[0]} attaching")
        if proc.poll() is not None:
            raise RuntimeError(f"{' '.join(cmd)} exited with {proc.returncode}: {tail(out + '.err')}")
        yield proc
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)


def tail(path, n=5):
    with contextlib.suppress(OSError), open(path, errors="replace") as f:
        return " / ".join(f.read().strip().splitlines()[-n:])
    return ""


def strace_cmd(out, pid, follow):
    # -y: descriptors with what they reach; -s 0: no buffer contents (the
    # trace holds one line per call, the messages' text stays out of it).
    return [STRACE, "-y", "-s", "0", "-o", out] + (["-f"] if follow else ["-C"]) + ["-p", str(pid)]


def threads_of(pid):
    """tid -> name of every thread of the process now."""
    out = {}
    with contextlib.suppress(FileNotFoundError):
        for tid in os.listdir(f"/proc/{pid}/task"):
            with contextlib.suppress(OSError), open(f"/proc/{pid}/task/{tid}/comm") as f:
                out[int(tid)] = f.read().strip()
    return out


def cpu_ns(pid):
    """tid -> nanoseconds on a CPU so far (schedstat's first field)."""
    out = {}
    for tid in threads_of(pid):
        with contextlib.suppress(OSError, ValueError), open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            out[tid] = int(f.read().split()[0])
    return out


# ----------------------------------------------------------------- passes
def load(a, lark, client, size, msgs):
    lark.clear(a.drain_secs)
    os.sync()  # write-back of the last pass must not land in this one
    return client.run("smtp", lark.port, a.conn, size, msgs, a.secs, f"u1@{DOMAIN}")


def window_pass(a, lark, client, size, msgs, out):
    pid = lark.pid
    with attached(strace_cmd(out, pid, False), out, lambda: file_has(out + ".err", "attached")):
        res = load(a, lark, client, size, msgs)
    rows = collections.Counter()
    errors = collections.Counter()
    paths = collections.defaultdict(collections.Counter)  # (call, kind) -> path pattern -> calls
    for _, name, kind, failed, where in read_trace(out):
        rows[(name, kind)] += 1
        errors[(name, kind)] += failed
        if where:
            paths[(name, kind)][path_pattern(where, lark.root)] += 1
    return res, rows, errors, paths, read_summary(out)


def threads_pass(a, lark, client, size, msgs, out):
    pid = lark.pid
    with attached(strace_cmd(out, pid, True), out, lambda: file_has(out + ".err", "attached")):
        names = threads_of(pid)
        res = load(a, lark, client, size, msgs)
        names.update(threads_of(pid))
    per = collections.defaultdict(collections.Counter)  # tid -> (call, kind) -> calls
    for tid, name, kind, _, _ in read_trace(out):
        per[tid if tid is not None else pid][(name, kind)] += 1
    return res, per, names


def perf_pass(a, lark, client, size, msgs, out):
    pid = lark.pid
    cmd = [PERF, "record", "-q", "-e", "cpu-clock", "-g", "-t", str(pid), "-o", out]
    # perf writes its file's header once the event is open.
    with attached(cmd, out, lambda: os.path.exists(out) and os.path.getsize(out) > 0):
        cpu0 = cpu_ns(pid)
        res = load(a, lark, client, size, msgs)
        cpu1 = cpu_ns(pid)
    cpu = {tid: cpu1[tid] - cpu0.get(tid, 0) for tid in cpu1}
    return res, cpu, perf_report(a, out, False), perf_report(a, out, True)


def perf_report(a, data, by_syscall):
    """perf report's list: (share %, object, symbol) of the samples' own
    functions; with by_syscall, the share spent inside each system call
    (its kernel entry point, callers' view: the kernel's call chains are
    whole even where the server's, built without frame pointers, are not)."""
    cmd = [PERF, "report", "-i", data, "--stdio", "-g", "none", "--percent-limit", str(a.perf_limit)]
    cmd += ["--children", "--sort", "sym"] if by_syscall else ["--no-children", "--sort", "dso,sym"]
    r = subprocess.run(cmd, capture_output=True, text=True)
    rows = []
    for line in r.stdout.splitlines():
        if by_syscall:
            m = re.match(r"^\s+([\d.]+)%\s+[\d.]+%\s+\[k\]\s+__x64_sys_(\w+)\s*$", line)
            if m:
                rows.append((float(m.group(1)), "", m.group(2)))
            m = re.match(r"^\s+([\d.]+)%\s+[\d.]+%\s+\[k\]\s+entry_SYSCALL_64_after_hwframe\s*$", line)
            if m:
                rows.append((float(m.group(1)), "", "(all system calls)"))
        else:
            m = re.match(r"^\s+([\d.]+)%\s+(\S+)\s+\[.\]\s+(.*?)\s*$", line)
            if m:
                rows.append((float(m.group(1)), m.group(2), m.group(3)))
    samples = re.search(r"^# Samples: (\S+)", r.stdout, re.M)
    return {"rows": rows, "samples": samples.group(1) if samples else "0",
            "error": r.stderr.strip().splitlines()[-1] if r.stderr.strip() else ""}


# ----------------------------------------------------------------- output
def per_msg(n, msgs):
    return f"{n / msgs:.2f}" if msgs else "nan"


def window_table(rows, errors, paths, summary, msgs, top_paths):
    lines = ["| Call | On | Calls | Per message | Errors | File system | Paths (per message) |",
             "|---|---|---|---|---|---|---|"]
    for (name, kind), n in sorted(rows.items(), key=lambda kv: (-kv[1], kv[0])):
        fs = "**yes**" if is_fs(name, kind) else ""
        where = ", ".join(f"`{p}` {per_msg(c, msgs)}" for p, c in paths[(name, kind)].most_common(top_paths))
        on = kind or ("path" if name in PATH_CALLS else "")
        lines.append(f"| {name} | {on} | {n:,} | {per_msg(n, msgs)} | {errors[(name, kind)] or ''} | {fs} | "
                     f"{where} |")
    total = sum(rows.values())
    fs_total = sum(n for (name, kind), n in rows.items() if is_fs(name, kind))
    lines.append(f"| **all** | | {total:,} | {per_msg(total, msgs)} | {sum(errors.values()) or ''} | "
                 f"{per_msg(fs_total, msgs)} per message | |")
    # The summary is strace's own count; the trace may lack the call under way at the detach.
    by_name = collections.Counter()
    for (name, _), n in rows.items():
        by_name[name] += n
    off = {k: (by_name.get(k, 0), v[0]) for k, v in summary.items() if abs(by_name.get(k, 0) - v[0]) > 1}
    notes = [f"trace and summary differ for {k}: {t} / {s}" for k, (t, s) in sorted(off.items())]
    return "\n".join(lines), fs_total, notes


def threads_table(per, names, cpu, window_tid, msgs, top_calls):
    """One row per thread that made a call, the window thread first, the
    others in the order they were made (thread ids); neighbours whose calls
    read the same share one row."""
    lines = ["| Thread | Name | Calls per message | File-system calls per message | CPU µs per message (perf pass) "
             "| Most calls per message |", "|---|---|---|---|---|---|"]
    rows = []  # [tids, cells (name, calls, fs calls, most), cpu per tid]
    for tid in sorted(per, key=lambda t: (t != window_tid, t)):
        calls = per[tid]
        fs = sum(n for (name, kind), n in calls.items() if is_fs(name, kind))
        by_name = collections.Counter()
        for (name, kind), n in calls.items():
            by_name[f"{name} ({kind})" if kind else name] += n
        most = ", ".join(f"{k} {per_msg(n, msgs)}" for k, n in by_name.most_common(top_calls))
        cells = (names.get(tid, "(ended)"), per_msg(sum(calls.values()), msgs), per_msg(fs, msgs), most)
        if rows and tid != window_tid and rows[-1][0][0] != window_tid and rows[-1][1] == cells:
            rows[-1][0].append(tid)
            rows[-1][2].append(cpu.get(tid))
        else:
            rows.append([[tid], cells, [cpu.get(tid)]])
    for tids, (name, calls, fs, most), used in rows:
        if tids == [window_tid]:
            label = "window"
        else:
            label = str(tids[0]) if len(tids) == 1 else f"{tids[0]}-{tids[-1]} ({len(tids)} threads, each)"
        known = [u for u in used if u is not None]
        if not known:
            cpu_cell = "(gone)"
        else:
            low, high = f"{min(known):.1f}", f"{max(known):.1f}"
            cpu_cell = low if low == high else f"{low}-{high}"
        lines.append(f"| {label} | {name} | {calls} | {fs} | {cpu_cell} | {most} |")
    return "\n".join(lines), len(set(names) - set(per))


def perf_table(top, limit):
    lines = ["| Share | Object | Symbol |", "|---|---|---|"]
    for share, dso, sym in top[:limit]:
        sym = sym if len(sym) <= 110 else sym[:107] + "..."
        lines.append(f"| {share:.2f}% | {dso} | `{sym.replace('|', '/')}` |")
    return "\n".join(lines)


def syscall_time_table(calls, cpu_us):
    lines = ["| System call | Share of the thread's time | CPU µs per message |", "|---|---|---|"]
    for share, _, name in sorted(calls, key=lambda r: -r[0]):
        lines.append(f"| {name} | {share:.2f}% | {share / 100 * cpu_us:.1f} |")
    return "\n".join(lines)


# ----------------------------------------------------------------- main
def run_case(a, lark, client, workdir, size, notes):
    msgs = max(1, min(a.messages, a.case_mib * 2**20 // size))
    case = f"SMTP {size_label(size).upper()}iB x{a.conn}"
    stem = os.path.join(workdir, f"{size_label(size)}-c{a.conn}")
    ok = True
    print(f"\n### {case}, {msgs:,} messages per pass\n")

    log(f"{case}: window thread under strace")
    res, rows, errors, paths, summary = window_pass(a, lark, client, size, msgs, stem + ".window.strace")
    accepted = int(res["msgs"])
    ok &= res["ok"]
    table, fs_total, diffs = window_table(rows, errors, paths, summary, accepted, a.top_paths)
    print(f"Window thread (thread {lark.pid}), {accepted:,} messages accepted: "
          f"{per_msg(sum(rows.values()), accepted)} calls per message, {per_msg(fs_total, accepted)} of them "
          f"file-system calls.\n")
    print(table)
    notes.extend(f"{case}: {d}" for d in diffs)

    log(f"{case}: every thread under strace -f")
    res_t, per, names = threads_pass(a, lark, client, size, msgs, stem + ".threads.strace")
    ok &= res_t["ok"]

    cpu_per_msg = {}
    if a.perf:
        log(f"{case}: window thread under perf")
        res_p, cpu, top, by_call = perf_pass(a, lark, client, size, msgs, stem + ".perf.data")
        ok &= res_p["ok"]
        accepted_p = int(res_p["msgs"])
        cpu_per_msg = {tid: ns / 1e3 / accepted_p for tid, ns in cpu.items()} if accepted_p else {}
    table, quiet = threads_table(per, names, cpu_per_msg, lark.pid, int(res_t["msgs"]), a.top_calls)
    print(f"\nEvery thread, {int(res_t['msgs']):,} messages accepted (strace -f over the process); "
          f"{quiet} more threads made no call:\n")
    print(table)
    if a.perf:
        wcpu = cpu_per_msg.get(lark.pid, float("nan"))
        print(f"\nWindow thread under perf alone, {accepted_p:,} messages accepted: {wcpu:.1f} CPU µs per message, "
              f"{top['samples']} samples (cpu-clock). Its own functions:\n")
        if top["rows"]:
            print(perf_table(top["rows"], a.perf_top))
            print("\nTime inside each system call (callers' view):\n")
            print(syscall_time_table(by_call["rows"], wcpu))
        else:
            print(f"(no samples: {top['error'] or 'perf report printed nothing'})")
            notes.append(f"{case}: perf recorded no samples")
    if not ok:
        notes.append(f"{case}: some messages or sessions failed (loadclient)")
    return ok


def run(a):
    if os.geteuid() == 0:
        missing = tools_missing()
        if missing and a.no_install:
            log(f"missing: {' '.join(missing)} (and --no-install)")
            return 2
        if missing:  # before the private resolver, inside which the registry's name does not resolve
            install_tools(missing)
        enter_private_resolver()
    if not os.access(STRACE, os.X_OK):
        log(f"no {STRACE}: install Debian's strace")
        return 2
    if a.perf and not os.access(PERF, os.X_OK):
        log(f"no {PERF}: the perf pass is left out")
        a.perf = False
    binary = os.path.abspath(a.binary)
    if not os.access(binary, os.X_OK):
        sys.exit(f"no server binary at {binary} (build it first, or pass --binary)")
    rev = subprocess.run(["git", "-C", HERE, "describe", "--always", "--dirty"], capture_output=True,
                         text=True).stdout.strip()
    raise_nofile()
    server_cpus, client_cpus = split_cpus(a.server_cpus, a.client_cpus)
    os.sched_setaffinity(0, client_cpus)  # this script, strace and perf stay off the server's cores
    workdir = tempfile.mkdtemp(prefix="larkpost-profile-")
    lark = None
    notes = []
    ok = True
    try:
        tools = compile_tools(workdir, ("loadclient",))
        client = Client(tools["loadclient"], client_cpus, a.client_timeout)
        lark = Larkpost(binary, os.path.join(workdir, "larkpost"), server_cpus)
        os.makedirs(lark.root)
        lark.start(a.start_timeout)
        print(f"{time.strftime('%Y-%m-%d')}, {machine()}; folder on {filesystem_of(workdir)}")
        print(f"larkpost {rev} ({binary}); server on cores {cpu_list(server_cpus)}, load client, strace and perf "
              f"on {cpu_list(client_cpus)}")
        for size in a.sizes:
            for conn in a.conns:
                a.conn = conn
                ok &= run_case(a, lark, client, workdir, size, notes)
        if not lark.srv.alive():
            notes.append("the server exited during the run")
    finally:
        if lark is not None:
            lark.stop()
        if a.keep_dir:
            log(f"kept {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    for n in notes:
        print(f"\nNOTE: {n}")
    return 0 if ok and not notes else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=default_binary(),
                    help="server binary (default: ../build-bench/larkpost, else ../build/larkpost)")
    ap.add_argument("--sizes", type=int_list, default=[1024, 65536, 1048576], help="message sizes, bytes")
    ap.add_argument("--conns", type=int_list, default=[8], help="connection counts")
    ap.add_argument("--messages", type=int, default=2000, help="messages per pass")
    ap.add_argument("--case-mib", type=int, default=256, help="at most this much message text per pass, MiB")
    ap.add_argument("--secs", type=float, default=300.0, help="bound on one pass (the messages end it first)")
    ap.add_argument("--no-perf", dest="perf", action="store_false", help="leave the perf pass out")
    ap.add_argument("--perf-top", type=int, default=25, help="rows of the perf top list")
    ap.add_argument("--perf-limit", type=float, default=0.5, help="leave out symbols under this share, percent")
    ap.add_argument("--top-calls", type=int, default=6, help="calls named per thread in the thread table")
    ap.add_argument("--top-paths", type=int, default=3, help="paths named per call in the window table")
    ap.add_argument("--no-install", action="store_true", help="never install strace or perf")
    ap.add_argument("--server-cpus", default="", help="cores for the server, e.g. 0-6 (with --client-cpus)")
    ap.add_argument("--client-cpus", default="", help="cores for the load client and the tools, e.g. 7-14")
    ap.add_argument("--drain-secs", type=float, default=120.0, help="wait at most this long for the spool to empty")
    ap.add_argument("--start-timeout", type=float, default=30.0, help="seconds to wait for the server")
    ap.add_argument("--client-timeout", type=float, default=900.0, help="bound on one load client run")
    ap.add_argument("--keep-dir", action="store_true", help="keep the folder: server log, traces, perf data")
    a = ap.parse_args()
    signal.signal(signal.SIGINT, signal.default_int_handler)
    run_main(run, a)


if __name__ == "__main__":
    main()
