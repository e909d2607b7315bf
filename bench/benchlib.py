"""benchlib.py - what the benchmark scripts share: output, the server under test
in a temporary folder with free ports, and clean shutdown on signals.
Python 3 standard library only.
"""
import contextlib
import errno
import os
import pwd
import resource
import selectors
import signal
import socket
import shutil
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"
READY_LINE = "Smtp-Relay thread started"


def log(msg):
    print(f"# {msg}", file=sys.stderr, flush=True)


def stop_all(started):
    """Stops what a run started, the last first; one that fails to stop does not keep the others running."""
    for s in reversed(started):
        try:
            s.stop()
        except Exception as e:
            log(f"stopping {type(s).__name__}: {e}")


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
        self.launch(extra_settings)
        self.wait_ready(timeout)

    def launch(self, extra_settings=()):
        """Writes the settings (new free ports) and starts the binary; returns at once."""
        self.daytime_port, self.pop3_port, self.smtp_port = free_ports(3)
        with open(os.path.join(self.workdir, "registry.ini"), "w") as f:
            f.write("[Software\\Larkpost]\n"
                    "DaytimeEnabled=TRUE\n"
                    f"DayTimePort={self.daytime_port}\n"
                    f"Pop3Port={self.pop3_port}\n"
                    f"SmtpPort={self.smtp_port}\n")
            for line in extra_settings:
                f.write(line + "\n")
        if os.path.exists(self.log_path):  # a restart: the earlier run's log stays beside
            runs = sum(1 for n in os.listdir(self.workdir) if n.startswith("server.") and n.endswith(".log"))
            os.rename(self.log_path, os.path.join(self.workdir, f"server.{runs}.log"))
        logf = open(self.log_path, "wb")
        # Own session: a Ctrl-C in the terminal reaches only us; we stop the server.
        self.proc = subprocess.Popen([self.binary, "--headless"], cwd=self.workdir, stdin=subprocess.DEVNULL,
                                     stdout=logf, stderr=subprocess.STDOUT, start_new_session=True)
        logf.close()

    def wait_ready(self, timeout):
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


# ----------------------------------------------------------------- peers
# What compare.py and relay_delivery.py share to run Postfix beside the server.
MAIL_UID_USER = "nobody"  # owner of every peer's Maildirs
POSTFIX = "/usr/sbin/postfix"


def sh(cmd, **kw):
    log("$ " + " ".join(cmd))
    return subprocess.run(cmd, check=True, **kw)



def install_peers(packages):
    """apt-get install with Postfix's "No configuration" and no service started,
    so that no system instance listens on port 25."""
    log(f"installing the peers from Debian's packages: {' '.join(packages)}")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["debconf-set-selections"], input=b"postfix postfix/main_mailer_type select No configuration\n",
                   check=True)
    policy = "/usr/sbin/policy-rc.d"
    own_policy = not os.path.exists(policy)
    if own_policy:  # invoke-rc.d asks this before starting a service; 101 means "not allowed"
        with open(policy, "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(policy, 0o755)
    try:
        sh(["apt-get", "install", "-y", "--no-install-recommends"] + packages, env=env, stdout=subprocess.DEVNULL)
    finally:
        if own_policy:
            os.unlink(policy)


def ensure_packages(wanted, no_install):
    """wanted: (package, program) pairs. Installs the packages whose program is
    missing unless told not to; False when one is still missing."""
    missing = [p for p, path in wanted if not os.access(path, os.X_OK)]
    if missing and no_install:
        log(f"missing peers: {' '.join(missing)} (and --no-install)")
        return False
    if missing:
        install_peers(missing)
    return True



def split_cpus(server_arg, client_arg):
    cpus = sorted(os.sched_getaffinity(0))
    if server_arg and client_arg:
        return parse_cpus(server_arg), parse_cpus(client_arg)
    if len(cpus) < 2:
        return cpus, cpus
    half = (len(cpus) + 1) // 2
    return cpus[:half], cpus[half:]


def parse_cpus(text):
    out = []
    for part in text.split(","):
        a, _, b = part.partition("-")
        out.extend(range(int(a), int(b or a) + 1))
    return out


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def wait_greeting(port, prefix, timeout, proc, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with {proc.returncode}")
        try:
            with socket.create_connection((HOST, port), timeout=2) as s:
                if s.recv(512).startswith(prefix):
                    return
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError(f"{what} gave no greeting on port {port} within {timeout:.0f}s")


def wait_empty(count, timeout):
    """Polls count() until it is 0 or timeout seconds passed; returns its last value."""
    deadline = time.monotonic() + timeout
    while (n := count()) and time.monotonic() < deadline:
        time.sleep(0.2)
    return n


def clear_files(folder):
    with contextlib.suppress(FileNotFoundError):
        for e in os.scandir(folder):
            if e.is_file():
                os.unlink(e.path)


class Postfix:
    """A private Postfix: its own config, queue and data folders, one smtpd
    on 127.0.0.1, mail for `domain` to Maildirs through virtual(8).
    mailboxes maps an address (or "@domain", every other one) to its Maildir
    under vmail/ (a trailing slash); by default u1 of the domain."""

    def __init__(self, root, cpus, tls=None, domain="example.org", mailboxes=None, name="bench.localhost"):
        self.root = root
        self.cpus = cpus
        self.tls = tls  # (certificate, key): STARTTLS offered
        self.domain = domain
        self.mailboxes = mailboxes or {f"u1@{domain}": "u1/"}
        self.name = name  # its myhostname: two instances that talk must differ, or each sees a loop
        self.conf = os.path.join(root, "conf")
        self.queue = os.path.join(root, "queue")
        self.vmail = os.path.join(root, "vmail")
        self.port = free_ports(1)[0]
        self.proc = None

    def setup(self, uid, gid):
        for d in (self.conf, self.queue, os.path.join(self.root, "data"), self.vmail):
            os.makedirs(d)
        pf = pwd.getpwnam("postfix")
        os.chown(os.path.join(self.root, "data"), pf.pw_uid, pf.pw_gid)
        os.chown(self.vmail, uid, gid)
        r = self.root
        with open(os.path.join(self.conf, "main.cf"), "w") as f:
            f.write(f"""# private instance for a benchmark; nothing outside {r}
compatibility_level = 3.6
queue_directory = {self.queue}
data_directory = {r}/data
mail_owner = postfix
setgid_group = postdrop
maillog_file = {r}/maillog
maillog_file_prefixes = {r}
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = {self.name}
mydomain = localhost
myorigin = localhost
mydestination =
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
# no name is ever looked up
smtpd_peername_lookup = no
smtp_dns_support_level = disabled
lmtp_dns_support_level = disabled
alias_maps =
alias_database =
local_recipient_maps =
biff = no
""")
            f.write(self.delivery_cf(uid, gid))
            if self.tls:
                # No session cache: every connection makes a full handshake, as the clients ask.
                f.write(f"""smtpd_tls_cert_file = {self.tls[0]}
smtpd_tls_key_file = {self.tls[1]}
smtpd_tls_security_level = may
smtpd_tls_session_cache_database =
smtpd_tls_loglevel = 0
""")
        with open(os.path.join(self.conf, "vmailbox"), "w") as f:
            f.writelines(f"{addr} {box}\n" for addr, box in self.mailboxes.items())
        with open(os.path.join(self.conf, "master.cf"), "w") as f:
            f.write(f"""# the port-25 listener is left out; chroot off everywhere
127.0.0.1:{self.port} inet n - n - - smtpd
pickup    unix n - n 60 1 pickup
cleanup   unix n - n - 0 cleanup
qmgr      unix n - n 300 1 qmgr
rewrite   unix - - n - - trivial-rewrite
bounce    unix - - n - 0 bounce
defer     unix - - n - 0 bounce
trace     unix - - n - 0 bounce
verify    unix - - n - 1 verify
flush     unix n - n 1000? 0 flush
proxymap  unix - - n - - proxymap
showq     unix n - n - - showq
error     unix - - n - - error
retry     unix - - n - - error
discard   unix - - n - - discard
virtual   unix - n n - - virtual
anvil     unix - - n - 1 anvil
scache    unix - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
""")
            f.write(self.extra_services())
            if self.tls:
                f.write("tlsmgr    unix - - n 1000? 1 tlsmgr\n")

    def delivery_cf(self, uid, gid):
        """main.cf's lines for where mail goes: here, into the Maildirs; nothing leaves."""
        return f"""relayhost =
default_transport = error
relay_transport = error
virtual_mailbox_domains = {self.domain}
virtual_mailbox_base = {self.vmail}
virtual_mailbox_maps = texthash:{self.conf}/vmailbox
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
virtual_minimum_uid = 1
"""

    def extra_services(self):
        """master.cf lines beyond the receiving set."""
        return ""

    def cmd(self, *args):
        return [POSTFIX, "-c", self.conf] + list(args)

    def version(self):
        r = subprocess.run(["postconf", "-c", self.conf, "-h", "mail_version"], capture_output=True, text=True)
        return r.stdout.strip() or "?"

    def start(self, timeout):
        out = open(os.path.join(self.root, "postfix.stdout"), "wb")
        # start-fg keeps the master in the foreground, in a session of its own: we stop it.
        self.proc = subprocess.Popen(["taskset", "-c", cpu_list(self.cpus)] + self.cmd("start-fg"),
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        out.close()
        wait_greeting(self.port, b"220", timeout, self.proc, "postfix")

    def queued(self):
        n = 0
        for sub in ("maildrop", "incoming", "active", "deferred", "hold"):
            for _, _, files in os.walk(os.path.join(self.queue, sub)):
                n += len(files)
        return n

    def clear(self, timeout):
        """Waits for the queue to empty, then empties the Maildir."""
        left = wait_empty(self.queued, timeout)
        if left:
            log(f"postfix: {left} messages still queued after {timeout:.0f}s")
        for box in self.mailboxes.values():
            for sub in ("new", "cur", "tmp"):
                clear_files(os.path.join(self.vmail, box, sub))

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            subprocess.run(self.cmd("stop"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                log("postfix did not stop within 20s, killing it")
        with contextlib.suppress(OSError):
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc = None



NS_ENV = "LARKPOST_COMPARE_RESOLV"


def enter_private_resolver():
    """Re-runs this command in a mount namespace of its own whose
    /etc/resolv.conf names only 127.0.0.1, where nothing answers: a name that
    any server here looks up by mistake fails at once and no query leaves the
    machine. Needs root, like the peers. The script re-run is the one started
    (another bench script may call this too)."""
    if os.environ.get(NS_ENV):
        folder = os.path.dirname(os.environ[NS_ENV])
        shutil.rmtree(folder, ignore_errors=True)  # the bind mount keeps the file itself
        return
    folder = tempfile.mkdtemp(prefix="larkpost-compare-resolv-")
    conf = os.path.join(folder, "resolv.conf")
    with open(conf, "w") as f:
        f.write("nameserver 127.0.0.1\n")
    env = dict(os.environ, **{NS_ENV: conf})
    script = 'mount --bind "$0" /etc/resolv.conf && exec "$@"'
    os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", "--", "sh", "-c", script, conf,
                           sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:], env)
