#!/usr/bin/env python3
"""end_left_servers.py MARK - ends the servers a test run left behind.

A test that CTest ends on its time-out gets no chance to stop the servers
it started. Every end-to-end test runs with MARK ("NAME=VALUE", unique to
the build tree) in its environment, and its servers inherit it; this ends
(SIGKILL, with their process group) every larkpost of the current user
whose environment holds MARK, and nothing else: other users' and other
build trees' runs share the machine. Prints what it ended; exit status 0.
"""
import os
import signal
import sys


def environment(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f.read().split(b"\0")
    except OSError:  # gone, or not ours
        return []


def is_server(pid):
    try:
        exe = os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return False
    # A binary rebuilt while the server ran reads "... (deleted)".
    return os.path.basename(exe.removesuffix(" (deleted)")) == "larkpost"


def left_servers(mark):
    uid = os.getuid()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        pid = int(name)
        try:
            if os.stat(f"/proc/{pid}").st_uid != uid:
                continue
        except OSError:
            continue
        if mark in environment(pid) and is_server(pid):
            yield pid


def main():
    mark = sys.argv[1].encode()
    for pid in left_servers(mark):
        try:
            # The fixture makes each server the leader of its own group.
            if os.getpgid(pid) == pid:
                os.killpg(pid, signal.SIGKILL)
            else:
                os.kill(pid, signal.SIGKILL)
            print(f"ended larkpost {pid}, left running by a test")
        except ProcessLookupError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
