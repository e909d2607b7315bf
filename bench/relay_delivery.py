#!/usr/bin/env python3
"""relay_delivery.py - how fast mail for another domain leaves through the relay, beside Postfix as the relay.

Needs root (Postfix switches to its own users). Starts, from generated configs
in one temporary folder on free ports of 127.0.0.1:

  receiver  a private Postfix, the destination: every address of remote.test
            into one Maildir through virtual(8)
  larkpost  the binary under test, RelayHost pointing at the receiver,
            HeloName set (no name is looked up)
  postfix   a second private Postfix as the relay: relayhost is the receiver

The same client (threads of this script, one connection each, one
transaction after another) feeds both relays in turn; a watcher notes the
moment each message's file appears in the receiver's Maildir (new/) and
removes it. The cases, for each relay:

  idle       --samples messages one after another, each waited for, a pause
             between: from the "250" to the end of data to the file
  sustained  --messages messages, one recipient each, from --clients
             connections: msg/s from the first "250" to the last file, and
             p50 / p99 from each message's "250" to its file
  fanout     --fanout-messages messages to --fanout-rcpts recipients of one
             domain each: msg/s as above, latency to a message's last copy
  backlog    --messages messages, one recipient each (backlog@remote.test),
             taken while the relay does not deliver, then released at once:
             msg/s from the release to the last file, p50 / p99 from the
             release to each message's file. The intake is not in the figure.

In sustained the client's intake bounds the figure (the last file follows
the last "250" by milliseconds); backlog measures delivery alone. How each
relay holds and releases it, neither changed for it:

  postfix   its hold queue: smtpd_recipient_restrictions has
            check_recipient_access inline:{backlog@remote.test=HOLD}, so only
            this case's messages are held, with no delivery attempt. Release:
            `postsuper -H ALL` (hold to deferred) and `postqueue -f` (deliver
            every queued message now); the release moment is before
            postsuper, so both commands' time counts.
  larkpost  stopped, started again with RelayHost at a port that refuses
            (bound, never listening): each message is accepted, tried once,
            refused and left in the spool. Stopped; started again with
            RelayHost at the receiver, and on start it tries every queued
            message at once. The release moment is when the new process's
            ports listen (a connect to its daytime port succeeds): the
            process's start before it is not counted (backlog_release_s
            gives it), the spool scan after it is.

Both check that the whole backlog sat in the queue at the release
(backlog_queued: files in Postfix's hold queue, header files in Larkpost's
spool) and that none of it had reached the receiver before.

--dkim adds a second Larkpost that signs (a key of its own --dkim-key for
example.org, the domain of the messages' From; --dkim-ed25519 for Ed25519),
measured the same way; the watcher counts the copies that arrived with a
DKIM-Signature field.

Prints one key=value line per figure on stdout (progress on stderr), the
ratios Larkpost / Postfix among them. No targets are set. Exit status 0 when
every message arrived exactly as often as sent, 1 otherwise, 2 when a server
did not start. Re-runs itself in a mount namespace whose resolver is
127.0.0.1, where nothing answers; only ever connects to 127.0.0.1.
"""
import argparse
import os
import pwd
import queue
import re
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time

from benchlib import (HOST, MAIL_UID_USER, POSTFIX, Postfix, Server, stop_all, cpu_list, default_binary, emit,
                      enter_private_resolver, ensure_packages, log, pct, pinned, run_main, split_cpus)

REMOTE = "remote.test"
SENDER = "bench@example.org"
CASES = ("idle", "sustained", "fanout", "backlog")
BACKLOG_RCPT = f"backlog@{REMOTE}"  # the Postfix relay holds mail for this address
RATIO_FIGURES = ("_p50_s", "_p99_s", "_msgs_per_s")  # Larkpost / Postfix for these


class Receiver(Postfix):
    """The destination: every address of the remote domain into vmail/in/."""

    def __init__(self, root, cpus):
        super().__init__(root, cpus, domain=REMOTE, mailboxes={f"@{REMOTE}": "in/"}, name="receiver.localhost")

    @property
    def new_folder(self):
        return os.path.join(self.vmail, "in", "new")


class PostfixRelay(Postfix):
    """Postfix as the relay: takes mail from 127.0.0.0/8 for any domain and
    hands all of it to the receiver; delivers nothing itself."""

    def __init__(self, root, cpus, next_hop_port, concurrency=0):
        super().__init__(root, cpus, name="relay.localhost")
        self.next_hop_port = next_hop_port
        self.concurrency = concurrency  # connections to the receiver at once; 0: Postfix's default (20)

    def delivery_cf(self, uid, gid):
        # Brackets: the host itself, no MX looked up. The access table holds
        # only the backlog case's mail (access(5), HOLD).
        return f"""relayhost = [{HOST}]:{self.next_hop_port}
default_transport = smtp
relay_transport = relay
smtpd_recipient_restrictions = check_recipient_access inline:{{{BACKLOG_RCPT}=HOLD}}
""" + (f"default_destination_concurrency_limit = {self.concurrency}\n" if self.concurrency else "")

    def extra_services(self):
        return "smtp      unix - - n - - smtp\nrelay     unix - - n - - smtp\n"

    def held(self):
        return sum(len(files) for _, _, files in os.walk(os.path.join(self.queue, "hold")))

    def hold_backlog(self, timeout):
        """Nothing to do: the access table holds the backlog's mail."""

    def release_backlog(self, timeout):
        """Releases the hold queue at once; returns (release moment, messages
        that were held, seconds the release commands took)."""
        held = self.held()
        t0 = time.monotonic()
        with pinned(self.cpus):  # their own words (a count, or why not) go to stderr with the progress
            subprocess.run(["postsuper", "-c", self.conf, "-H", "ALL"], check=True, stdout=subprocess.DEVNULL,
                           timeout=60)
            subprocess.run(["postqueue", "-c", self.conf, "-f"], check=True, stdout=subprocess.DEVNULL, timeout=60)
        t1 = time.monotonic()
        if self.held():
            log(f"postfix: {self.held()} messages still on hold after postsuper -H ALL")
        return t0, held, t1 - t0


class Larkpost:
    """The binary under test relaying everything to the receiver."""

    def __init__(self, binary, root, cpus, next_hop_port, dkim_key_args=None):
        self.binary = binary
        self.root = root
        self.cpus = cpus
        self.next_hop_port = next_hop_port
        self.dkim_key_args = dkim_key_args
        self.srv = Server(binary, root)
        self.settings = []
        self.refusing = None  # a socket bound to a port that never listens

    def start(self, timeout):
        os.makedirs(self.root)
        with open(os.path.join(self.root, "domain.ini"), "w") as f:
            f.write("example.org\n")
        self.settings = ["HeloName=bench.example.org"]
        if self.dkim_key_args is not None:
            subprocess.run([self.binary, "--dkim-key", "example.org", "bench", *self.dkim_key_args], cwd=self.root,
                           check=True, stdout=subprocess.DEVNULL, timeout=60)
            self.settings += ["DkimSelector=bench", "DkimKeyFile=dkim-bench.key"]
        self.launch(self.next_hop_port)
        self.srv.wait_ready(timeout)

    def launch(self, next_hop_port):
        with pinned(self.cpus):
            self.srv.launch(self.settings + [f"RelayHost={HOST}:{next_hop_port}"])

    def hold_backlog(self, timeout):
        """Runs again with a next hop that refuses, so what comes in stays queued."""
        if self.refusing is None:
            self.refusing = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.refusing.bind((HOST, 0))
        self.srv.stop()
        self.launch(self.refusing.getsockname()[1])
        self.srv.wait_ready(timeout)

    def release_backlog(self, timeout):
        """Stops, then runs again with the receiver as the next hop; returns
        (the moment the new process listens, header files in the spool at
        the stop, seconds from its exec to listening)."""
        self.srv.stop()
        held = len([n for n in os.listdir(os.path.join(self.root, "mail")) if n.endswith(".mhd")])
        t_exec = time.monotonic()
        self.launch(self.next_hop_port)
        t_listen = wait_listening(self.srv.daytime_port, timeout, self.srv.proc)
        self.srv.wait_ready(timeout)
        return t_listen, held, t_listen - t_exec

    @property
    def port(self):
        return self.srv.smtp_port

    def stop(self):
        self.srv.stop()
        if self.refusing is not None:
            self.refusing.close()
            self.refusing = None


def wait_listening(port, timeout, proc):
    """The moment a connect to port first succeeds (the port listens)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"the server exited with {proc.returncode} before listening")
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            if s.connect_ex((HOST, port)) == 0:
                return time.monotonic()
        time.sleep(0.0005)
    raise RuntimeError(f"port {port} not listening after {timeout:.0f}s")


class Arrivals(threading.Thread):
    """Watches the receiver's new/: for each file, the moment a scan first saw
    it, its X-Bench-Id and whether it is signed. The file is removed once read
    so that every scan stays short."""

    def __init__(self, folder):
        super().__init__(daemon=True)
        self.folder = folder
        self.lock = threading.Lock()
        self.copies = {}  # id -> copies seen
        self.last = {}  # id -> time.monotonic() of its latest copy
        self.signed = 0
        self.strays = 0  # files without an id: a setup fault
        self.stopping = False

    def run(self):
        while not self.stopping:
            try:
                names = os.listdir(self.folder)
            except FileNotFoundError:  # virtual(8) makes the Maildir at its first delivery
                names = []
            now = time.monotonic()
            for name in names:
                self.take(os.path.join(self.folder, name), now)
            if not names:
                time.sleep(0.001)

    def take(self, path, now):
        with open(path, "rb") as f:
            head = f.read(8192).split(b"\n\n", 1)[0].replace(b"\r\n", b"\n")
        os.unlink(path)
        m = re.search(rb"\nX-Bench-Id: (\d+)", head)
        with self.lock:
            if not m:
                self.strays += 1
                return
            ident = int(m.group(1))
            self.copies[ident] = self.copies.get(ident, 0) + 1
            self.last[ident] = now
            if re.search(rb"(^|\n)DKIM-Signature:", head):
                self.signed += 1

    def all_in(self, idents, copies):
        with self.lock:
            return all(self.copies.get(i, 0) >= copies for i in idents)

    def wait(self, idents, copies, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.all_in(idents, copies):
                return True
            time.sleep(0.005)
        return self.all_in(idents, copies)

    def snapshot(self, idents):
        """(copies, latest arrival) per id, for ids that arrived at all."""
        with self.lock:
            return {i: (self.copies[i], self.last[i]) for i in idents if i in self.copies}


def read_reply(f):
    """One reply, multi-line or not; returns its last line."""
    while True:
        line = f.readline()
        if len(line) < 4 or line[3:4] != b"-":
            return line


class Feeder:
    """The same client for every relay: --clients threads, each over one
    connection, sending one transaction after another from a shared list."""

    def __init__(self, clients):
        self.clients = clients

    def send(self, port, messages, clients=None):
        """messages: (id, [recipients]). Returns {id: time.monotonic() of the "250" to its data}."""
        work = queue.Queue()
        for m in messages:
            work.put(m)
        accepted, errors = {}, []
        lock = threading.Lock()

        def converse():
            try:
                with socket.create_connection((HOST, port), timeout=60) as s:
                    f = s.makefile("rb")
                    read_reply(f)
                    s.sendall(b"EHLO client.bench\r\n")
                    read_reply(f)
                    while True:
                        try:
                            ident, rcpts = work.get_nowait()
                        except queue.Empty:
                            break
                        t = transaction(s, f, ident, rcpts)
                        with lock:
                            accepted[ident] = t
                    s.sendall(b"QUIT\r\n")
                    read_reply(f)
            except (OSError, RuntimeError) as e:
                with lock:
                    errors.append(str(e))

        threads = [threading.Thread(target=converse) for _ in range(clients or self.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise RuntimeError(f"the client failed: {errors[0]}")
        return accepted


def transaction(s, f, ident, rcpts):
    for cmd in [f"MAIL FROM:<{SENDER}>"] + [f"RCPT TO:<{r}>" for r in rcpts] + ["DATA"]:
        s.sendall(cmd.encode() + b"\r\n")
        reply = read_reply(f)
        if not reply[:1] in (b"2", b"3"):
            raise RuntimeError(f"message {ident}: {cmd} answered {reply!r}")
    s.sendall(f"From: {SENDER}\r\nTo: {rcpts[0]}\r\nSubject: relay bench\r\nX-Bench-Id: {ident}\r\n\r\n"
              f"body\r\n.\r\n".encode())
    reply = read_reply(f)
    now = time.monotonic()
    if not reply.startswith(b"250"):
        raise RuntimeError(f"message {ident} refused: {reply!r}")
    return now


class Ids:
    """Message ids unique over the whole run: the watcher keeps every arrival."""

    def __init__(self):
        self.next = 0

    def take(self, n):
        first, self.next = self.next, self.next + n
        return list(range(first, first + n))


def latencies(accepted, arrived):
    return sorted(arrived[i][1] - accepted[i] for i in accepted if i in arrived)


def settle(arrivals, idents, copies, a, what):
    """Waits for every copy; then a moment more, so that duplicates show."""
    ok = arrivals.wait(idents, copies, a.max_wait)
    time.sleep(a.settle)
    got = arrivals.snapshot(idents)
    short = sum(1 for i in idents if got.get(i, (0,))[0] < copies)
    extra = sum(max(0, got[i][0] - copies) for i in got)
    if not ok or short:
        log(f"{what}: {short} of {len(idents)} messages incomplete after {a.max_wait:.0f}s")
    if extra:
        log(f"{what}: {extra} duplicate copies")
    return got, not short and not extra


def case_idle(a, port, feeder, arrivals, ids, what):
    lat, ok = [], True
    for ident in ids.take(a.samples):
        accepted = feeder.send(port, [(ident, [f"far@{REMOTE}"])], 1)
        got, fine = settle(arrivals, [ident], 1, a, what)
        ok = ok and fine
        lat += latencies(accepted, got)
        time.sleep(a.idle_gap)
    lat.sort()
    return {"idle_p50_s": statistics.median(lat) if lat else float("nan"),
            "idle_max_s": lat[-1] if lat else float("nan")}, ok


def case_bulk(a, port, feeder, arrivals, ids, what, count, rcpts, key):
    idents = ids.take(count)
    rcpt_list = [f"far@{REMOTE}"] if rcpts == 1 else [f"r{k}@{REMOTE}" for k in range(1, rcpts + 1)]
    accepted = feeder.send(port, [(i, rcpt_list) for i in idents])
    got, ok = settle(arrivals, idents, rcpts, a, what)
    lat = latencies(accepted, got)
    start = min(accepted.values())
    end = max(t for _, t in got.values()) if got else start
    secs = end - start if ok and end > start else float("nan")
    return {f"{key}_msgs_per_s": count / secs, f"{key}_deliveries_per_s": count * rcpts / secs,
            f"{key}_secs": secs, f"{key}_intake_secs": max(accepted.values()) - start, f"{key}_p50_s": pct(lat, 50), f"{key}_p99_s": pct(lat, 99)}, ok


def case_backlog(a, relay, feeder, arrivals, ids, what):
    idents = ids.take(a.messages)
    relay.hold_backlog(a.start_timeout)
    feeder.send(relay.port, [(i, [BACKLOG_RCPT]) for i in idents])
    time.sleep(a.settle)  # the intake's aftermath (Larkpost's refused tries) is over before the release
    release, queued, release_s = relay.release_backlog(a.start_timeout)
    got, ok = settle(arrivals, idents, 1, a, what)
    early = sum(1 for _, t in got.values() if t < release)
    if early or queued != len(idents):
        log(f"{what}: {queued} of {len(idents)} queued at the release, {early} arrived before it")
        ok = False
    lat = sorted(t - release for _, t in got.values())
    secs = lat[-1] if ok and lat else float("nan")
    return {"backlog_msgs_per_s": len(idents) / secs, "backlog_secs": secs, "backlog_first_s": lat[0] if lat else float("nan"),
            "backlog_p50_s": pct(lat, 50), "backlog_p99_s": pct(lat, 99), "backlog_release_s": release_s,
            "backlog_queued": queued}, ok


def measure(a, name, relay, feeder, arrivals, ids):
    """Every chosen case against one relay; (figures, whether all arrived once)."""
    figures, ok = {}, True
    for case in a.cases:
        what = f"{name} {case}"
        if case == "idle":
            res, fine = case_idle(a, relay.port, feeder, arrivals, ids, what)
        elif case == "sustained":
            res, fine = case_bulk(a, relay.port, feeder, arrivals, ids, what, a.messages, 1, "sustained")
        elif case == "fanout":
            res, fine = case_bulk(a, relay.port, feeder, arrivals, ids, what, a.fanout_messages, a.fanout_rcpts,
                                  "fanout")
        else:
            res, fine = case_backlog(a, relay, feeder, arrivals, ids, what)
        log(f"{what}: " + ", ".join(f"{k} {v:.3f}" for k, v in res.items()))
        figures.update(res)
        ok = ok and fine
    return figures, ok


def run_relays(a, binary, workdir, server_cpus, client_cpus):
    """Starts the receiver and the relays, runs every case --runs times, the
    relays in turn (the order rotating). Returns ({relay: [figures per run]},
    failures, versions)."""
    mail_user = pwd.getpwnam(MAIL_UID_USER)
    started, failures = [], []
    try:
        receiver = Receiver(os.path.join(workdir, "receiver"), server_cpus)
        receiver.setup(mail_user.pw_uid, mail_user.pw_gid)
        receiver.start(a.start_timeout)
        started.append(receiver)
        relays = {"larkpost": Larkpost(binary, os.path.join(workdir, "larkpost"), server_cpus, receiver.port)}
        if a.dkim:
            relays["larkpost_dkim"] = Larkpost(binary, os.path.join(workdir, "larkpost-dkim"), server_cpus,
                                               receiver.port, ["--ed25519"] if a.dkim_ed25519 else [])
        relays["postfix"] = PostfixRelay(os.path.join(workdir, "postfix"), server_cpus, receiver.port,
                                         a.postfix_concurrency)
        relays["postfix"].setup(mail_user.pw_uid, mail_user.pw_gid)
        for r in relays.values():
            r.start(a.start_timeout)
            started.append(r)
        os.sched_setaffinity(0, client_cpus)
        arrivals = Arrivals(receiver.new_folder)
        arrivals.start()
        feeder, ids = Feeder(a.clients), Ids()
        names = list(relays)
        per = {n: [] for n in names}
        for run in range(a.runs):
            k = run % len(names)
            for n in names[k:] + names[:k]:
                signed0 = arrivals.signed
                figures, ok = measure(a, n, relays[n], feeder, arrivals, ids)
                figures["signed_copies"] = arrivals.signed - signed0
                per[n].append(figures)
                if not ok:
                    failures.append(f"relay {n} run {run + 1}: messages missing or duplicated")
        arrivals.stopping = True
        if arrivals.strays:
            failures.append(f"the receiver got {arrivals.strays} messages without a bench id")
        for n in names:
            if isinstance(relays[n], Larkpost) and not relays[n].srv.alive():
                failures.append(f"{n} exited during the run")
        return per, failures, {"postfix": receiver.version()}
    finally:
        stop_all(started)


def median(vals):
    vals = [v for v in vals if v == v]
    return statistics.median(vals) if vals else float("nan")


def run(a):
    if os.geteuid() != 0:
        log("needs root: Postfix, the receiver and the relay beside ours, switches to its own users")
        return 2
    # The package registry is reached by name: install before the private resolver.
    if not ensure_packages((("postfix", POSTFIX),), a.no_install):
        return 2
    enter_private_resolver()
    server_cpus, client_cpus = split_cpus(a.server_cpus, a.client_cpus)
    workdir = tempfile.mkdtemp(prefix="larkpost-bench-relay-")
    os.chmod(workdir, 0o755)  # Postfix's unprivileged processes must reach their folders
    try:
        per, failures, info = run_relays(a, a.binary, workdir, server_cpus, client_cpus)
    finally:
        if a.keep_dir:
            log(f"kept {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    emit("postfix_version", info["postfix"])
    emit("servers_cpus", cpu_list(server_cpus))
    emit("client_cpus", cpu_list(client_cpus))
    for name, runs in per.items():
        for key in runs[0]:
            emit(f"{name}_{key}", f"{median([r[key] for r in runs]):.3f}".removesuffix(".000"))
    for key in per["larkpost"][0]:
        if key.endswith(RATIO_FIGURES):
            ratios = [lk[key] / pf[key] if pf[key] else float("nan")
                      for lk, pf in zip(per["larkpost"], per["postfix"])]
            emit(f"ratio_{key}", f"{median(ratios):.3f}")
    for f in failures:
        log(f"FAILED: {f}")
    return 1 if failures else 0


def add_arguments(ap, prefix=""):
    """The options this script and compare.py's relay case share; compare.py
    gives them the prefix "relay-"."""
    def add(name, kind, default, text):
        ap.add_argument(f"--{prefix}{name}", type=kind, default=default, help=text)
    add("samples", int, 10, "messages for the idle latency")
    add("idle-gap", float, 1.0, "seconds between two idle samples")
    add("messages", int, 1000, "messages of the sustained case")
    add("clients", int, 4, "client connections for the sustained cases")
    add("fanout-messages", int, 100, "messages of the fan-out case")
    add("fanout-rcpts", int, 50, "recipients of each of them")
    add("max-wait", float, 900.0, "seconds to wait for one case's last copy")
    add("settle", float, 2.0, "seconds more, for duplicates to show")
    add("postfix-concurrency", int, 0,
        "Postfix's connections to one destination (0: its default, 20; Larkpost has 10 workers)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--binary", default=default_binary())
    ap.add_argument("--cases", default=",".join(CASES), help="comma list of " + ", ".join(CASES))
    ap.add_argument("--runs", type=int, default=1, help="runs of every case, the relays in turn")
    add_arguments(ap)
    ap.add_argument("--start-timeout", type=float, default=30.0)
    ap.add_argument("--server-cpus", default="", help="cores for the servers, e.g. 0-6 (with --client-cpus)")
    ap.add_argument("--client-cpus", default="", help="cores for this script's client and watcher")
    ap.add_argument("--no-install", action="store_true", help="never install Postfix")
    ap.add_argument("--keep-dir", action="store_true", help="keep the temporary folder (logs) at the end")
    ap.add_argument("--dkim", action="store_true", help="a signing Larkpost as a third relay")
    ap.add_argument("--dkim-ed25519", action="store_true", help="sign with an Ed25519 key, not RSA 2048")
    a = ap.parse_args()
    a.cases = [c for c in a.cases.split(",") if c]
    if set(a.cases) - set(CASES):
        ap.error(f"unknown cases: {', '.join(sorted(set(a.cases) - set(CASES)))}")
    a.binary = os.path.abspath(a.binary)
    run_main(run, a)


if __name__ == "__main__":
    main()
