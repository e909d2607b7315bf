#!/usr/bin/env python3
"""idle_connections.py - idle SMTP connections held by the server, and what they cost.

Starts the server binary in a temporary folder (registry.ini with free ports,
stdout to server.log there), then measures:

  1. idle connections held: opens --idle connections to the SMTP port, reads
     each greeting and keeps them open; reports the server's VmRSS before and
     after and the resident memory per connection.
     Target: all --idle connections held at under 2 KiB (2048 bytes) each.
  2. greeting round trip: connect() to the complete greeting line on a fresh
     connection, --samples times one after another, first with no idle
     connections, then with the idle connections open.
     Target: median with the idle connections at most 2x the median without.

Prints one key=value line per figure on stdout (progress goes to stderr).
Builds nothing; only ever connects to 127.0.0.1. Python 3 standard library.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

from benchlib import (Server, count_closed, default_binary, emit, greeting_seconds, log, open_idle, pct, raise_nofile,
                      run_main)

SMTP_GREETING_PREFIX = b"220 "
RSS_TARGET_BYTES = 2048
RATIO_TARGET = 2.0


def proc_status(pid):
    """VmRSS / VmHWM in KiB and thread count from /proc/PID/status."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for ln in f:
            k, _, v = ln.partition(":")
            if k in ("VmRSS", "VmHWM"):
                out[k] = int(v.split()[0])
            elif k == "Threads":
                out[k] = int(v)
    return out


def greeting_rtt(port, timeout):
    return greeting_seconds(port, SMTP_GREETING_PREFIX, timeout)


def sample_greetings(port, n, timeout):
    vals, fails = [], 0
    for _ in range(n):
        v = greeting_rtt(port, timeout)
        if v is None:
            fails += 1
        else:
            vals.append(v)
    vals.sort()
    return vals, fails


def run(a):
    nofile = raise_nofile()
    if a.idle + 64 > nofile:
        sys.exit(f"--idle {a.idle} needs more descriptors than RLIMIT_NOFILE allows ({nofile})")
    binary = os.path.abspath(a.binary)
    if not os.access(binary, os.X_OK):
        sys.exit(f"no server binary at {binary} (build it first, or pass --binary)")
    workdir = tempfile.mkdtemp(prefix="larkpost-bench-")
    srv = Server(binary, workdir)
    held = []
    try:
        srv.start(a.start_timeout)
        pid = srv.proc.pid
        log(f"server pid {pid} in {workdir}, smtp port {srv.smtp_port}")
        emit("binary", binary)
        emit("idle_target", a.idle)
        emit("samples", a.samples)
        emit("rss_start_kb", proc_status(pid)["VmRSS"])

        # Warm-up so one-time costs (first accept, allocator growth) fall outside both figures.
        sample_greetings(srv.smtp_port, a.warmup, a.timeout)
        base, base_fail = sample_greetings(srv.smtp_port, a.samples, a.timeout)
        time.sleep(a.settle)

        before = proc_status(pid)
        log(f"opening {a.idle} idle connections, {a.parallel} at a time")
        held, open_fail, open_secs = open_idle(srv.smtp_port, a.idle, a.parallel, a.timeout, a.max_secs,
                                                   SMTP_GREETING_PREFIX, max(50, a.idle // 100))
        time.sleep(a.settle)
        after = proc_status(pid)
        nheld = len(held)
        per_conn = (after["VmRSS"] - before["VmRSS"]) * 1024 / nheld if nheld else float("nan")

        emit("idle_held", nheld)
        emit("idle_failed", open_fail)
        emit("idle_open_secs", f"{open_secs:.2f}")
        emit("rss_before_kb", before["VmRSS"])
        emit("rss_after_kb", after["VmRSS"])
        emit("rss_hwm_kb", after["VmHWM"])
        emit("threads_before", before["Threads"])
        emit("threads_after", after["Threads"])
        emit("rss_per_conn_bytes", f"{per_conn:.0f}")
        emit("rss_target_bytes", RSS_TARGET_BYTES)
        mem_ok = nheld >= a.idle and per_conn < RSS_TARGET_BYTES
        emit("rss_result", "PASS" if mem_ok else "FAIL")

        log(f"sampling {a.samples} greetings with {nheld} idle connections open")
        loaded, loaded_fail = sample_greetings(srv.smtp_port, a.samples, a.timeout)
        closed = count_closed(held)

        def figs(prefix, vals, fails):
            emit(f"{prefix}_median_us", f"{statistics.median(vals) * 1e6:.1f}" if vals else "nan")
            emit(f"{prefix}_p99_us", f"{pct(vals, 99) * 1e6:.1f}")
            emit(f"{prefix}_failed", fails)

        figs("greet_idle0", base, base_fail)
        figs("greet_idleN", loaded, loaded_fail)
        if base and loaded:
            ratio = statistics.median(loaded) / statistics.median(base)
            ratio99 = pct(loaded, 99) / pct(base, 99)
        else:
            ratio = ratio99 = float("nan")
        emit("greet_ratio_median", f"{ratio:.2f}")
        emit("greet_ratio_p99", f"{ratio99:.2f}")
        emit("greet_ratio_target", f"{RATIO_TARGET:.1f}")
        rtt_ok = bool(base and loaded) and base_fail == 0 and loaded_fail == 0 and ratio <= RATIO_TARGET
        emit("greet_result", "PASS" if rtt_ok else "FAIL")
        emit("idle_closed_by_server", closed)
        emit("server_log_lines", srv.log_lines())
        emit("server_alive", int(srv.alive()))
        return 0 if (mem_ok and rtt_ok) else 1
    finally:
        for s in held:
            s.close()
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
    ap.add_argument("--idle", type=int, default=10000, help="idle connections to open and hold")
    ap.add_argument("--samples", type=int, default=500, help="greeting round trips per phase")
    ap.add_argument("--warmup", type=int, default=50, help="greeting round trips before measuring")
    ap.add_argument("--parallel", type=int, default=4,
                    help="idle connection attempts in flight (the SMTP listen backlog is small: "
                         "more only makes the kernel drop SYNs)")
    ap.add_argument("--timeout", type=float, default=5.0, help="per connection: connect + greeting")
    ap.add_argument("--max-secs", type=float, default=120.0, help="bound on opening the idle connections")
    ap.add_argument("--settle", type=float, default=1.0, help="seconds to wait before reading VmRSS")
    ap.add_argument("--start-timeout", type=float, default=20.0, help="seconds to wait for the server's ready line")
    ap.add_argument("--keep-log", default="", help="copy the server's log here before the folder is removed")
    run_main(run, ap.parse_args())


if __name__ == "__main__":
    main()
