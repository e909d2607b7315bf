#!/usr/bin/env python3
"""load_mix.py - well-behaved and misbehaving clients at once, for a given time.

    python3 load_mix.py                     # 60 s; --secs, --smtp, --pop3, --idle, ...; --help lists all

Starts the server (benchlib.Server) in a temporary folder with accounts s1..s8 (SMTP
targets, empty) and p1..p8 (POP3 mailboxes of --pop3-msgs messages of 4 KiB and one of
1 MiB), then for --secs runs, all at once over 127.0.0.1 only:

  well-behaved (every deviation counts as a failure):
    --smtp sessions    HELO, --per-session messages (MAIL, RCPT to s1..s8, DATA, the text with
                       a unique X-Load-Id, "."), each answered "250 OK", QUIT; then again
    --pop3 sessions    USER/PASS, STAT (the seeded count), RETR of a random 4 KiB message
                       checked byte for byte, QUIT; then again
    --idle connections SMTP and POP3, greeting read, then held silent to the end; none may
                       be closed by the server
  misbehaving (each kind --bad concurrent loops, --nonreaders of the last):
    stall              a partial command line, then silence; held to the end
    trickle            one byte, then the next: the server ends such a connection with
                       "221 Closing connection" at the first one-byte read, as it must;
                       bytes that reach it two to a read make a line it answers
    drop-data          DATA, half a message (its id recorded), then close or reset
    drop-retr          RETR of the 1 MiB message, a few KiB read, then close or reset
    nonreader          LIST after LIST on a POP3 mailbox of 2,000 messages (a 20 KB reply to
                       each 6-byte command), never reading a reply; held to the end

At the end: the well-behaved sessions finish, the mailboxes are read back and every
accepted X-Load-Id must be found exactly once (lost must be 0), no id of a dropped
message may be found, the idle connections must still be open, and the server's peak
resident memory (VmHWM, and the highest VmRSS sampled every 0.2 s) must stay under the
bound printed (see BOUND below). Prints key=value lines; exit 0 when every check passed,
1 when one failed, 2 when the server did not start.

BOUND: resident memory of the server right after startup, plus 8 KiB per connection the tool held open at its peak (the record, its
input line, an open spool file's stdio buffer), plus for each non-reading client the
64 KiB outbox limit and one listing reply, plus 32 MiB for the twenty transfer threads
(their stacks and 256 KiB send buffers, and their malloc arenas).
"""
import argparse
import asyncio
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
from benchlib import HOST, emit, log  # noqa: E402

PASSWORD = "pw"
STEP_TIMEOUT = 30.0
SMTP_GREETING = b"220 SMTP on Larkpost [1.0.0.1] .\r\n"
POP3_GREETING = b"+OK POP3 on Larkpost [1.0.0.1] . \r\n"
NONREADER_MSGS = 2000
ID_RE = re.compile(rb"^X-Load-Id: (\S+)\r\r?\n", re.M)


class Failure(Exception):
    pass


def stored(wire):
    """The stored form of a text: every LF kept as CR LF."""
    return wire.replace(b"\n", b"\r\n")


def small_message(i):
    lines = [b"Subject: seeded %d" % i, b""] + [b"line %06d %s" % (n, b"x" * 64) for n in range(52)]
    return b"\r\n".join(lines) + b"\r\n"


def big_message():
    body = b"".join(b"big %07d %s\r\n" % (n, b"y" * 66) for n in range(13500))
    return b"Subject: big\r\n\r\n" + body


class Stats:
    def __init__(self):
        self.c = {}
        self.open_conns = 0
        self.peak_conns = 0
        self.accepted = set()
        self.dropped = set()
        self.failures = []

    def add(self, key, n=1):
        self.c[key] = self.c.get(key, 0) + n

    def fail(self, kind, why):
        self.add(f"{kind}_failures")
        if len(self.failures) < 20:
            self.failures.append(f"{kind}: {why}")


class Conn:
    """One client connection; counts itself as open while it is."""

    def __init__(self, stats):
        self.stats = stats
        self.r = self.w = None

    async def open(self, port):
        self.r, self.w = await asyncio.wait_for(asyncio.open_connection(HOST, port), STEP_TIMEOUT)
        self.stats.open_conns += 1
        self.stats.peak_conns = max(self.stats.peak_conns, self.stats.open_conns)

    async def line(self):
        data = await asyncio.wait_for(self.r.readline(), STEP_TIMEOUT)
        if not data.endswith(b"\n"):
            raise Failure(f"connection closed, got {data[:60]!r}")
        return data

    async def exact(self, n):
        return await asyncio.wait_for(self.r.readexactly(n), STEP_TIMEOUT)

    async def say(self, text, want):
        self.w.write(text)
        got = await self.line()
        if not got.startswith(want):
            raise Failure(f"{text[:40]!r} -> {got[:80]!r}")
        return got

    def close(self, reset=False):
        if self.w is None:
            return
        if reset:
            sock = self.w.get_extra_info("socket")
            if sock is not None:
                import socket
                import struct
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.w.close()
        self.w = None
        self.stats.open_conns -= 1


class Load:
    def __init__(self, args, server, stats):
        self.a = args
        self.srv = server
        self.st = stats
        self.stop = False
        self.next_id = 0
        self.seeded = {}  # account -> list of wire texts, in mailbox order

    def new_id(self, prefix):
        self.next_id += 1
        return f"{prefix}-{self.next_id}"

    # --- well-behaved
    async def smtp_session(self, n):
        while not self.stop:
            c = Conn(self.st)
            try:
                await c.open(self.srv.smtp_port)
                if await c.line() != SMTP_GREETING:
                    raise Failure("greeting")
                await c.say(b"HELO load.test\r\n", b"250 HELO")
                for _ in range(self.a.per_session):
                    if self.stop:
                        break
                    mid = self.new_id("ok")
                    rcpt = f"s{random.randint(1, 8)}@example.org".encode()
                    await c.say(b"MAIL FROM:<load@example.org>\r\n", b"250 OK")
                    await c.say(b"RCPT TO:<" + rcpt + b">\r\n", b"250 OK")
                    await c.say(b"DATA\r\n", b"354 ")
                    body = (b"Subject: load\r\nX-Load-Id: " + mid.encode() + b"\r\n\r\n" +
                            b"".join(b"text %d %s\r\n" % (i, b"z" * 60) for i in range(random.randint(1, 40))))
                    await c.say(body + b".\r\n", b"250 OK")
                    self.st.accepted.add(mid)
                await c.say(b"QUIT\r\n", b"221 ")
                self.st.add("smtp_sessions")
            except (Failure, OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
                self.st.fail("smtp", repr(e))
                await asyncio.sleep(0.1)
            finally:
                c.close()

    async def pop3_session(self, n):
        while not self.stop:
            user = f"p{random.randint(1, 8)}"
            msgs = self.seeded[user]
            c = Conn(self.st)
            try:
                await c.open(self.srv.pop3_port)
                if await c.line() != POP3_GREETING:
                    raise Failure("greeting")
                await c.say(f"USER {user}\r\n".encode(), b"+OK user accepted")
                await c.say(f"PASS {PASSWORD}\r\n".encode(), b"+OK welcome")
                want = len(msgs)
                stat = await c.say(b"STAT\r\n", b"+OK ")
                if int(stat.split()[1]) != want:
                    raise Failure(f"STAT {stat!r}, {want} expected")
                k = random.randint(2, want)  # message 1 is the big one
                head = await c.say(f"RETR {k}\r\n".encode(), b"+OK ")
                text = msgs[k - 1]
                got = await c.exact(len(text))
                if got != text:
                    raise Failure(f"RETR {k} of {user}: text differs ({head!r})")
                await c.say(b"QUIT\r\n", b"+OK closing")
                self.st.add("pop3_sessions")
            except (Failure, OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError) as e:
                self.st.fail("pop3", repr(e))
                await asyncio.sleep(0.1)
            finally:
                c.close()

    # --- misbehaving
    async def stall(self, n):
        c = Conn(self.st)
        try:
            port = self.srv.smtp_port if n % 2 else self.srv.pop3_port
            await c.open(port)
            await c.line()
            c.w.write(b"MAIL FROM:<stall@exa" if n % 2 else b"USER p1")
            self.st.add("stall_held")
            while not self.stop:
                await asyncio.sleep(0.5)
        except (OSError, asyncio.TimeoutError, Failure) as e:
            self.st.add("stall_errors")
            log(f"stall: {e!r}")
        finally:
            c.close()

    async def trickle(self, n):
        while not self.stop:
            c = Conn(self.st)
            try:
                port = self.srv.smtp_port if n % 2 else self.srv.pop3_port
                await c.open(port)
                await c.line()
                got = b""
                try:
                    for b in b"HELO x\r\n":
                        c.w.write(bytes([b]))
                        await c.w.drain()
                        await asyncio.sleep(0.02)
                        if c.r.at_eof() or len(c.r._buffer) > 0:  # noqa: SLF001 - the server answered
                            break
                    got = await c.line()
                except (ConnectionResetError, Failure):
                    got = bytes(c.r._buffer)  # noqa: SLF001 - what arrived before the close
                # This server ends a conversation at a read of one byte (someone typing by hand).
                # Bytes that reach it two or more to a read are a line like any other, answered.
                if got.startswith(b"221 Closing connection"):
                    self.st.add("trickle_refused")
                elif got.startswith((b"250 HELO", b"-ERR unknown command")):
                    self.st.add("trickle_answered")
                else:
                    self.st.add("trickle_other")
                    log(f"trickle: {got[:60]!r}")
            except (OSError, asyncio.TimeoutError) as e:
                self.st.add("trickle_errors")
                log(f"trickle: {e!r}")
            finally:
                c.close()

    async def drop_data(self, n):
        while not self.stop:
            c = Conn(self.st)
            try:
                await c.open(self.srv.smtp_port)
                await c.line()
                await c.say(b"HELO drop.test\r\n", b"250 HELO")
                await c.say(b"MAIL FROM:<drop@example.org>\r\n", b"250 OK")
                await c.say(f"RCPT TO:<s{random.randint(1, 8)}@example.org>\r\n".encode(), b"250 OK")
                await c.say(b"DATA\r\n", b"354 ")
                mid = self.new_id("dropped")
                self.st.dropped.add(mid)
                c.w.write(b"Subject: dropped\r\nX-Load-Id: " + mid.encode() + b"\r\n\r\nhalf of a mess")
                await c.w.drain()
                await asyncio.sleep(random.random() * 0.05)
                self.st.add("drop_data")
            except (Failure, OSError, asyncio.TimeoutError) as e:
                self.st.add("drop_data_errors")
                log(f"drop-data: {e!r}")
            finally:
                c.close(reset=n % 2 == 0)

    async def drop_retr(self, n):
        while not self.stop:
            c = Conn(self.st)
            try:
                await c.open(self.srv.pop3_port)
                await c.line()
                user = f"p{random.randint(1, 8)}"
                await c.say(f"USER {user}\r\n".encode(), b"+OK")
                await c.say(f"PASS {PASSWORD}\r\n".encode(), b"+OK welcome")
                await c.say(b"RETR 1\r\n", b"+OK ")
                await c.exact(random.randint(1, 64) * 1024)
                self.st.add("drop_retr")
            except (Failure, OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
                self.st.add("drop_retr_errors")
                log(f"drop-retr: {e!r}")
            finally:
                c.close(reset=n % 2 == 0)

    async def nonreader(self, n):
        c = Conn(self.st)
        try:
            await c.open(self.srv.pop3_port)
            await c.line()
            await c.say(b"USER n1\r\n", b"+OK")
            await c.say(f"PASS {PASSWORD}\r\n".encode(), b"+OK welcome")
            sent = 0
            while not self.stop:
                c.w.write(b"LIST\r\n")
                sent += 1
                try:
                    await asyncio.wait_for(c.w.drain(), 0.5)
                except asyncio.TimeoutError:
                    pass  # the server stopped reading us: what we wanted
                await asyncio.sleep(0.005)
            self.st.add("nonreader_lists_sent", sent)
        except (Failure, OSError, asyncio.TimeoutError) as e:
            self.st.add("nonreader_errors")
            log(f"nonreader: {e!r}")
        finally:
            c.close(reset=True)

    async def idle(self, n, sem, held):
        c = Conn(self.st)
        async with sem:
            try:
                port = self.srv.smtp_port if n % 2 else self.srv.pop3_port
                await c.open(port)
                g = await c.line()
                if g not in (SMTP_GREETING, POP3_GREETING):
                    raise Failure(f"greeting {g!r}")
            except (Failure, OSError, asyncio.TimeoutError) as e:
                self.st.fail("idle", f"open: {e!r}")
                c.close()
                return
        held.append(c)


def rss_kb(pid, key="VmRSS"):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


async def sample_rss(pid, peak, stop):
    while not stop.is_set():
        peak[0] = max(peak[0], rss_kb(pid))
        try:
            await asyncio.wait_for(stop.wait(), 0.2)
        except asyncio.TimeoutError:
            pass


async def run_load(args, server, stats):
    load = Load(args, server, stats)
    load.seeded = server.seeded
    pid = server.proc.pid
    # The first pass over every mailbox is part of the base: the listings kept.
    base_kb = rss_kb(pid)
    emit("rss_base_kb", base_kb)

    held = []
    sem = asyncio.Semaphore(16)
    t0 = time.monotonic()
    await asyncio.gather(*(load.idle(i, sem, held) for i in range(args.idle)))
    emit("idle_held", len(held))
    emit("idle_open_secs", f"{time.monotonic() - t0:.1f}")

    peak = [0]
    stop_sampling = asyncio.Event()
    sampler = asyncio.create_task(sample_rss(pid, peak, stop_sampling))
    tasks = []
    tasks += [asyncio.create_task(load.smtp_session(i)) for i in range(args.smtp)]
    tasks += [asyncio.create_task(load.pop3_session(i)) for i in range(args.pop3)]
    for kind in ("stall", "trickle", "drop_data", "drop_retr"):
        tasks += [asyncio.create_task(getattr(load, kind)(i)) for i in range(args.bad)]
    tasks += [asyncio.create_task(load.nonreader(i)) for i in range(args.nonreaders)]
    t_load = time.monotonic()
    while time.monotonic() - t_load < args.secs:
        await asyncio.sleep(1)
        if not server.alive():
            stats.fail("server", "exited during the load")
            break
        if int(time.monotonic() - t_load) % 10 == 0:
            log(f"{int(time.monotonic() - t_load)} s: smtp {stats.c.get('smtp_sessions', 0)}, "
                f"pop3 {stats.c.get('pop3_sessions', 0)}, accepted {len(stats.accepted)}, "
                f"open {stats.open_conns}, rss {rss_kb(pid)} KiB")
    load.stop = True
    await asyncio.gather(*tasks)
    emit("load_secs", f"{time.monotonic() - t_load:.1f}")
    # The idle connections must all still be open: readable now means closed.
    closed = sum(1 for c in held if c.r.at_eof() or len(c.r._buffer) > 0)  # noqa: SLF001
    emit("idle_closed_by_server", closed)
    if closed:
        stats.fail("idle", f"{closed} closed by the server")
    stop_sampling.set()
    await sampler
    for c in held:
        c.close()
    return base_kb, peak[0]


def seed(workdir, binary, pop3_msgs):
    h = subprocess.run([binary, "--hash-password"], input=(PASSWORD + "\n").encode(), stdout=subprocess.PIPE,
                       env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"), check=True).stdout.decode().strip()
    accounts = [f"s{i}" for i in range(1, 9)] + [f"p{i}" for i in range(1, 9)] + ["n1"]
    with open(os.path.join(workdir, "popusers.ini"), "wb") as f:
        for a in accounts:
            f.write(f"'{a}';'{h}';'';''\r\r\n".encode())
    os.chmod(os.path.join(workdir, "popusers.ini"), 0o600)
    with open(os.path.join(workdir, "domain.ini"), "wb") as f:
        f.write(b"example.org\r\n")
    seeded = {}
    big = big_message() + b".\r\n"
    for a in accounts:
        folder = os.path.join(workdir, "mail", a)
        os.makedirs(folder)
        if a.startswith("s"):
            continue
        if a == "n1":
            # Many tiny messages: each LIST reply is some 20 KB for a 6-byte command.
            for i in range(NONREADER_MSGS):
                with open(os.path.join(folder, f"20200101000000{i:04d}_{i:04d}.in"), "wb") as f:
                    f.write(stored(b"Subject: n\r\n\r\nx\r\n.\r\n"))
            continue
        texts = [big] + [small_message(i) + b".\r\n" for i in range(pop3_msgs)]
        for i, t in enumerate(texts):
            with open(os.path.join(folder, f"20200101000000{i:03d}_{i:04d}.in"), "wb") as f:
                f.write(stored(t))
        seeded[a] = texts
    return seeded


def read_back(workdir, stats, expected):
    """Every accepted id found exactly once; no dropped id found."""
    found = {}
    deadline = time.monotonic() + 60
    while True:
        found.clear()
        for i in range(1, 9):
            folder = os.path.join(workdir, "mail", f"s{i}")
            for name in os.listdir(folder):
                with open(os.path.join(folder, name), "rb") as f:
                    for m in ID_RE.finditer(f.read(4096)):
                        mid = m.group(1).decode()
                        found[mid] = found.get(mid, 0) + 1
        if len([m for m in expected if m in found]) == len(expected) or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    lost = [m for m in expected if m not in found]
    twice = [m for m, n in found.items() if n > 1]
    dropped_found = [m for m in stats.dropped if m in found]
    return found, lost, twice, dropped_found


def main(args):
    binary = os.path.abspath(args.binary)
    nofile = benchlib.raise_nofile()
    need = args.idle + args.smtp + args.pop3 + 5 * args.bad + 100
    if nofile < need:
        log(f"descriptor limit {nofile} below the {need} this load needs")
        return 2
    workdir = tempfile.mkdtemp(prefix="larkpost-loadmix-")
    server = benchlib.Server(binary, workdir)
    stats = Stats()
    try:
        server.seeded = seed(workdir, binary, args.pop3_msgs)
        # A relay host that refuses at once: nothing here is for another host, and no name is looked up.
        dead_port = benchlib.free_ports(1)[0]
        server.start(30, ["HeloName=larkpost.test", f"RelayHost=127.0.0.1:{dead_port}"])
        emit("server_pid", server.proc.pid)
        base_kb, peak_sampled = asyncio.run(run_load(args, server, stats))
        hwm = rss_kb(server.proc.pid, "VmHWM")
        found, lost, twice, dropped_found = read_back(workdir, stats, stats.accepted)

        c = stats.c
        emit("smtp_sessions_served", c.get("smtp_sessions", 0))
        emit("pop3_sessions_served", c.get("pop3_sessions", 0))
        emit("smtp_failures", c.get("smtp_failures", 0))
        emit("pop3_failures", c.get("pop3_failures", 0))
        emit("idle_failures", c.get("idle_failures", 0))
        for k in ("stall_held", "trickle_refused", "trickle_answered", "trickle_other", "drop_data", "drop_retr", "nonreader_lists_sent",
                  "stall_errors", "trickle_errors", "drop_data_errors", "drop_retr_errors", "nonreader_errors"):
            emit(k, c.get(k, 0))
        emit("messages_accepted", len(stats.accepted))
        emit("messages_found", len([m for m in stats.accepted if m in found]))
        emit("messages_lost", len(lost))
        emit("messages_found_twice", len(twice))
        emit("dropped_messages_found", len(dropped_found))
        emit("peak_connections", stats.peak_conns)
        max_reply = 16 + 11 * NONREADER_MSGS
        bound_kb = base_kb + stats.peak_conns * 8 + args.nonreaders * (64 + max_reply // 1024 + 1) + 32 * 1024
        emit("rss_peak_sampled_kb", peak_sampled)
        emit("rss_hwm_kb", hwm)
        emit("rss_bound_kb", bound_kb)
        emit("server_alive", server.alive())
        for why in stats.failures:
            log(why)
        well = (c.get("smtp_failures", 0) + c.get("pop3_failures", 0) + c.get("idle_failures", 0) +
                c.get("server_failures", 0))
        ok = (well == 0 and not lost and not twice and not dropped_found and hwm <= bound_kb and server.alive()
              and c.get("trickle_other", 0) == 0)
        emit("result", "PASS" if ok else "FAIL")
        return 0 if ok else 1
    finally:
        server.stop()
        if args.keep_dir:
            log(f"kept {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", default=benchlib.default_binary())
    p.add_argument("--secs", type=float, default=60)
    p.add_argument("--smtp", type=int, default=200, help="concurrent well-behaved SMTP sessions")
    p.add_argument("--pop3", type=int, default=100, help="concurrent well-behaved POP3 sessions")
    p.add_argument("--idle", type=int, default=3000, help="idle connections held through the run")
    p.add_argument("--bad", type=int, default=20, help="concurrent clients of each misbehaving kind")
    p.add_argument("--nonreaders", type=int, default=4, help="clients that send LIST after LIST and read nothing")
    p.add_argument("--per-session", type=int, default=5, help="messages per SMTP session")
    p.add_argument("--pop3-msgs", type=int, default=200, help="4 KiB messages in each POP3 mailbox")
    p.add_argument("--keep-dir", action="store_true", help="keep the server folder (and its log)")
    benchlib.run_main(main, p.parse_args())
