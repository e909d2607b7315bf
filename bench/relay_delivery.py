#!/usr/bin/env python3
"""relay_delivery.py - how fast mail for another domain leaves through the relay.

Starts the server binary in a temporary folder with RelayHost pointing at a
sink of its own (a small SMTP server on 127.0.0.2, a free port) and HeloName
set, so no name is looked up. Then:

1. Latency: --samples messages one after another, each to one remote
   recipient; for each, the time from the client's end of data (the final
   "." line sent) to the moment the sink has the whole message.
2. Sustained rate: --burst messages sent as fast as the server takes them;
   messages per minute from the first end of data to the sink's receipt of
   the last. The workers' pacing (at least 2.5 s per worker between two
   messages, ten workers) bounds this figure at about 240 per minute.

With --dkim the same two measurements run a second time, against the same
sink, on a second server that signs: a key made by its --dkim-key for
example.org (the domain of the messages' From), DkimSelector and DkimKeyFile
set; those keys carry the prefix "dkim_", and the sink counts the messages
that arrived with a DKIM-Signature field. --dkim-ed25519 makes that key an
Ed25519 one instead of RSA 2048.

Prints one key=value line per figure on stdout (progress on stderr). No
targets are set. Exit status 0 when the sink received every message, 1
otherwise, 2 when the server did not start. Python 3 standard library only;
only ever connects to loopback.
"""
import argparse
import os
import re
import shutil
import subprocess
import socket
import statistics
import tempfile
import threading
import time

from benchlib import HOST, Server, default_binary, emit, free_ports, log, pct, run_main

SINK_HOST = "127.0.0.2"


class Sink(threading.Thread):
    """Accepts conversations one at a time per connection thread, answers every
    step with success, and records when each message's data ended."""

    def __init__(self):
        super().__init__(daemon=True)
        self.port = free_ports(1)[0]
        self.listener = socket.create_server((SINK_HOST, self.port))
        self.received = {}  # message id -> time.monotonic() of its end of data
        self.signed = set()  # message ids that arrived with a DKIM-Signature field
        self.lock = threading.Lock()

    def run(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self.converse, args=(conn,), daemon=True).start()

    def converse(self, conn):
        with conn:
            conn.sendall(b"220 sink\r\n")
            buf, in_data = b"", False
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                buf += chunk
                while True:
                    if in_data:
                        end = buf.find(b"\r\n.\r\n")
                        if end < 0:
                            break
                        now = time.monotonic()
                        m = re.search(rb"X-Bench-Id: (\d+)", buf[:end])
                        with self.lock:
                            if m:
                                self.received[int(m.group(1))] = now
                                header = b"\r\n" + buf[:end].split(b"\r\n\r\n", 1)[0]
                                if b"\r\nDKIM-Signature:" in header:
                                    self.signed.add(int(m.group(1)))
                        buf, in_data = buf[end + 5:], False
                        conn.sendall(b"250 queued\r\n")
                        continue
                    line, sep, rest = buf.partition(b"\r\n")
                    if not sep:
                        break
                    buf = rest
                    verb = line[:4].lower()
                    if verb == b"data":
                        conn.sendall(b"354 go on\r\n")
                        in_data = True
                    elif verb == b"quit":
                        conn.sendall(b"221 bye\r\n")
                        return
                    else:
                        conn.sendall(b"250 ok\r\n")

    def signed_among(self, idents):
        with self.lock:
            return sum(1 for i in idents if i in self.signed)

    def time_of(self, ident):
        with self.lock:
            return self.received.get(ident)


def send_message(port, ident):
    """One message over one connection; returns the time its end of data was sent."""
    with socket.create_connection((HOST, port)) as s:
        f = s.makefile("rb")
        f.readline()
        for cmd in (b"HELO bench\r\n", b"MAIL FROM:<bench@example.org>\r\n", b"RCPT TO:<far@remote.test>\r\n",
                    b"DATA\r\n"):
            s.sendall(cmd)
            f.readline()
        s.sendall(f"From: bench@example.org\r\nSubject: relay bench\r\nX-Bench-Id: {ident}\r\n\r\nbody\r\n".encode())
        sent = time.monotonic()
        s.sendall(b".\r\n")
        reply = f.readline()
        s.sendall(b"QUIT\r\n")
        f.readline()
        if not reply.startswith(b"250"):
            raise RuntimeError(f"message {ident} refused: {reply!r}")
        return sent


def wait_for(sink, idents, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if all(sink.time_of(i) is not None for i in idents):
            return True
        time.sleep(0.005)
    return False


def measure(a, sink, prefix, first, dkim_key_args=None):
    """One server, its latency samples and its burst; idents from `first` on.
    Returns whether every message reached the sink."""
    workdir = tempfile.mkdtemp(prefix="larkpost-bench-relay-")
    srv = Server(a.binary, workdir)
    try:
        with open(os.path.join(workdir, "domain.ini"), "w") as f:
            f.write("example.org\n")
        settings = ["HeloName=bench.example.org", f"RelayHost={SINK_HOST}:{sink.port}"]
        if dkim_key_args is not None:
            subprocess.run([a.binary, "--dkim-key", "example.org", "bench", *dkim_key_args], cwd=workdir,
                           check=True, stdout=subprocess.DEVNULL, timeout=60)
            settings += ["DkimSelector=bench", "DkimKeyFile=dkim-bench.key"]
        srv.start(a.start_timeout, settings)
        ok = True
        latencies = []
        for i in range(first, first + a.samples):
            sent = send_message(srv.smtp_port, i)
            if not wait_for(sink, [i], a.timeout):
                log(f"{prefix}message {i} never reached the sink")
                ok = False
                continue
            latencies.append(sink.time_of(i) - sent)
            log(f"{prefix}latency sample {i - first}: {latencies[-1]:.3f} s")
        lat = sorted(latencies)
        if lat:
            emit(f"{prefix}latency_median_s", f"{statistics.median(lat):.3f}")
            emit(f"{prefix}latency_min_s", f"{lat[0]:.3f}")
            emit(f"{prefix}latency_max_s", f"{lat[-1]:.3f}")
            emit(f"{prefix}latency_p90_s", f"{pct(lat, 90):.3f}")

        burst_first = first + a.samples
        idents = list(range(burst_first, burst_first + a.burst))
        start = None
        for i in idents:
            sent = send_message(srv.smtp_port, i)
            start = start or sent
        if wait_for(sink, idents, a.timeout + a.burst):
            elapsed = max(sink.time_of(i) for i in idents) - start
            emit(f"{prefix}burst_messages", a.burst)
            emit(f"{prefix}burst_secs", f"{elapsed:.2f}")
            emit(f"{prefix}messages_per_minute", f"{a.burst / elapsed * 60:.1f}")
            emit(f"{prefix}messages_per_s", f"{a.burst / elapsed:.2f}")
        else:
            got = sum(1 for i in idents if sink.time_of(i) is not None)
            log(f"{prefix}only {got} of {a.burst} burst messages reached the sink")
            ok = False
        emit(f"{prefix}signed_messages", sink.signed_among(range(first, burst_first + a.burst)))
        emit(f"{prefix}server_alive", srv.alive())
        return ok
    finally:
        srv.stop()
        shutil.rmtree(workdir, ignore_errors=True)


def run(a):
    sink = Sink()
    sink.start()
    ok = measure(a, sink, "", 0)
    if a.dkim:
        # The ids go on from the first pass: the sink keeps every arrival.
        key_args = ["--ed25519"] if a.dkim_ed25519 else []
        emit("dkim_key", "ed25519" if a.dkim_ed25519 else "rsa2048")
        ok = measure(a, sink, "dkim_", a.samples + a.burst, key_args) and ok
    return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--binary", default=default_binary())
    ap.add_argument("--samples", type=int, default=10, help="messages for the latency figure")
    ap.add_argument("--burst", type=int, default=100, help="messages for the sustained rate")
    ap.add_argument("--timeout", type=float, default=30.0, help="seconds to wait for one message")
    ap.add_argument("--start-timeout", type=float, default=20.0)
    ap.add_argument("--dkim", action="store_true", help="then the same again with DKIM signing on")
    ap.add_argument("--dkim-ed25519", action="store_true", help="sign with an Ed25519 key, not RSA 2048")
    run_main(run, ap.parse_args())


if __name__ == "__main__":
    main()
