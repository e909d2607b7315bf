#!/usr/bin/env python3
"""Drives the system's telnet client through a pseudo-terminal against the
console, typing key by key as a person would, and checks what the terminal
shows: each key echoed once (the server echoes, the client does not), the
password never, Backspace erasing on screen, the version line.

    telnet_client.py PORT NAME PASSWORD [CLIENT_ARGS...]

CLIENT_ARGS replace the default "127.0.0.1 PORT". This client takes no
"-PORT" form; it answers the server's offers on any port, which is what
the console relies on. Prints
the terminal's whole output and one line per failed check; exit status 0
when every check held, 1 when one failed, 2 when the client would not run.
"""
import os
import pty
import select
import shutil
import sys
import tempfile
import termios
import time

KEY_WAIT = 5.0  # seconds a single answer may take before the run fails


class Terminal:
    def __init__(self, argv, home):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.environ["TERM"] = "dumb"
            # An empty home: no ~/.telnetrc of the user running the tests.
            os.environ["HOME"] = home
            try:
                os.execvp(argv[0], argv)
            finally:
                os._exit(127)
        self.shown = b""  # everything the client wrote to the terminal
        # The erase key of this terminal, as a person's Backspace sends it.
        self.erase = bytes([termios.tcgetattr(self.fd)[6][termios.VERASE][0]])

    def read_until(self, tail, start):
        """Reads until the output after `start` ends with `tail` (bytes);
        returns that output, or None when the time runs out or the client
        ends first."""
        deadline = time.monotonic() + KEY_WAIT
        while not self.shown[start:].endswith(tail):
            left = deadline - time.monotonic()
            if left <= 0 or not self._read(left):
                return None
        return self.shown[start:]

    def read_to_end(self):
        deadline = time.monotonic() + KEY_WAIT
        while time.monotonic() < deadline and self._read(deadline - time.monotonic()):
            pass

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 4096)
        except OSError:  # EIO: the client has ended
            return False
        self.shown += data
        return bool(data)

    def wait_for_character_mode(self):
        """Waits until the client has taken the terminal out of line mode
        (as it does once the server's offers are agreed); a key typed before
        that would wait in the terminal's line buffer. False on time-out."""
        deadline = time.monotonic() + KEY_WAIT
        while termios.tcgetattr(self.fd)[3] & termios.ICANON:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True

    def type(self, keys):
        os.write(self.fd, keys)

    def close(self):
        try:
            os.kill(self.pid, 9)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def main():
    port, name, password = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
    client = sys.argv[4:] or ["127.0.0.1", port]
    if shutil.which("telnet") is None:
        print("telnet is not installed (Debian package telnet)")
        return 2
    home = tempfile.mkdtemp(prefix="telnet-home-")
    term = Terminal(["telnet"] + client, home)
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
        return ok

    def step(keys, tail, what):
        """Types the keys and waits for `tail`; the output since the keys."""
        start = len(term.shown)
        term.type(keys)
        out = term.read_until(tail, start)
        if out is None:
            raise RuntimeError("%s: %r never came; got %r" % (what, tail, term.shown[start:]))
        return out

    try:
        if term.read_until(b"login:", 0) is None:
            raise RuntimeError("no greeting: %r" % term.shown)
        check(b"Telnet Server ready.\r\nlogin:" in term.shown, "the greeting")
        check(b"\xff" not in term.shown, "the client showed Telnet commands")
        if not term.wait_for_character_mode():
            raise RuntimeError("the client stayed in line mode: the offers were not taken")

        # Key by key: each key comes back once, from the server.
        for key in name:
            out = step(bytes([key]), bytes([key]), "echo of the login name")
            check(out == bytes([key]), "key %r shown as %r" % (chr(key), out))
        out = step(b"\r", b"password:", "the password question")
        check(out == b"\r\npassword:", "the name shown again after Enter: %r" % out)
        start = len(term.shown)
        for key in password:
            term.type(bytes([key]))
        step(b"\r", b"> ", "the prompt after login")
        out = term.shown[start:]
        # Nothing before the server's answer: a key shown would come first.
        check(password not in out and out.startswith(b"\r\n"), "the password was shown: %r" % out)

        # A typo rubbed out with the terminal's erase key.
        for key in b"helx":
            out = step(bytes([key]), bytes([key]), "echo of help")
            check(out == bytes([key]), "key %r shown as %r" % (chr(key), out))
        out = step(term.erase, b"\b \b", "Backspace")
        check(out == b"\b \b", "Backspace shown as %r" % out)
        out = step(b"p", b"p", "echo after Backspace")
        check(out == b"p", "key 'p' shown as %r" % out)
        out = step(b"\r", b"> ", "the help text")
        check(out == b"\r\nhelp text\n\r\r\n> ", "help after Backspace: %r" % out)

        typed = b""
        for key in b"version":
            typed += step(bytes([key]), bytes([key]), "echo of version")
        check(typed == b"version", "version shown as %r" % typed)
        out = step(b"\r", b"> ", "the version line")
        check(out == b"\r\nLarkpost version: 1.0.0.1\r\n\r\n> ", "the version line: %r" % out)

        for key in b"exit":
            step(bytes([key]), bytes([key]), "echo of exit")
        start = len(term.shown)
        term.type(b"\r")
        term.read_to_end()
        out = term.shown[start:]
        check(b"Bye bye!" in out, "the goodbye: %r" % out)
        check(b"closed" in out, "the client saw no close: %r" % out)
    except RuntimeError as e:
        failures.append(str(e))
    finally:
        term.close()
        os.rmdir(home)

    print("terminal output: %r" % term.shown)
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
