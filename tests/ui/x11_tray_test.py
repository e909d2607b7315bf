#!/usr/bin/env python3
"""The desktop on a real X server: Xvfb with trayer as the system tray.
The tray icon is embedded, a click opens the menu, a click opens it again
while the about window is open, and the server answers SMTP over loopback
meanwhile. Skipped (77) when the
X programs are missing."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
binary = os.path.abspath(sys.argv[1])


def need(*names):
    for name in names:
        if shutil.which(name) is None:
            print(f"skip: {name} not installed")
            sys.exit(SKIP)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, what, limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(0.2)
    raise SystemExit(f"FAIL: {what}")


def x(env, *args):
    r = subprocess.run(args, env=env, capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else ""


def smtp_banner(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            return s.recv(512).startswith(b"220")
    except OSError:
        return False


def visible_windows(env, name):
    return x(env, "xdotool", "search", "--onlyvisible", "--name", name).split()


def main():
    need("Xvfb", "trayer", "xdotool", "xwininfo")
    folder = tempfile.mkdtemp(prefix="larkpost-x11-")
    procs = []
    try:
        # Xvfb picks a free display number itself and writes it to the pipe.
        r, w = os.pipe()
        procs.append(subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                                      pass_fds=[w], stderr=subprocess.DEVNULL))
        os.close(w)
        # The number and its line end may come in two writes, and the server
        # dies of a closed pipe: read through the line end, and keep the
        # pipe open while the server runs.
        display = b""
        while not display.endswith(b"\n"):
            chunk = os.read(r, 64)
            if not chunk:
                raise SystemExit("FAIL: Xvfb gave no display number")
            display += chunk
        display = display.decode().strip()
        env = {k: v for k, v in os.environ.items() if k not in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY")}
        env["DISPLAY"] = ":" + display
        # The display number can come before the server takes connections:
        # wait until a client gets through, and start the tray again should
        # it still have found no display.
        wait_for(lambda: x(env, "xwininfo", "-root"), "the X server taking connections")
        trayer = []

        def tray_windows():
            if not trayer or trayer[-1].poll() is not None:
                trayer.append(subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--width", "10"],
                                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                procs.append(trayer[-1])
            return x(env, "xdotool", "search", "--class", "trayer").split()
        tray = wait_for(tray_windows, "trayer window")
        smtp = free_port()
        with open(os.path.join(folder, "registry.ini"), "w") as ini:
            ini.write(f"[Software\\Larkpost]\nDaytimeEnabled=FALSE\nPop3Port={free_port()}\nSmtpPort={smtp}\n")
        log = open(os.path.join(folder, "stderr.txt"), "w")
        server = subprocess.Popen([binary], cwd=folder, env=env, stdout=log, stderr=log)
        procs.append(server)
        # The splash shows for three seconds first; the listeners open after it.
        wait_for(lambda: smtp_banner(smtp), "SMTP banner in desktop mode")

        # The icon is our window embedded below the tray's panel.
        def icon():
            # Looked up afresh: the panel holding the icons may come after
            # the tray's first window.
            for wid in x(env, "xdotool", "search", "--class", "trayer").split():
                for line in x(env, "xwininfo", "-tree", "-id", wid).splitlines():
                    if '("larkpost"' in line:
                        return line.split()[0]
            return None
        icon_id = wait_for(icon, "tray icon embedded in trayer")
        geo = x(env, "xdotool", "getwindowgeometry", icon_id)
        print("icon", icon_id, geo.replace("\n", " "))

        if "Geometry: 1x1" in geo:
            raise SystemExit("FAIL: tray icon without a size")
        ours = lambda: set(x(env, "xdotool", "search", "--onlyvisible", "--class", "larkpost").split())
        before = ours()
        x(env, "xdotool", "mousemove", "--window", icon_id, "8", "8", "click", "1")
        menu = wait_for(lambda: ours() - before, "menu opened by a click")
        print("menu windows", menu)
        # Third item: the about window, modal on the window thread.
        for key in ("Down", "Down", "Down", "Return"):
            x(env, "xdotool", "key", key)
            time.sleep(0.1)
        wait_for(lambda: visible_windows(env, "Larkpost$"), "about window")
        # The about window blocks nothing but itself: the icon still opens the menu.
        with_about = ours()
        x(env, "xdotool", "mousemove", "--window", icon_id, "8", "8", "click", "1")
        wait_for(lambda: ours() - with_about, "menu opened by a click while the about window shows")
        x(env, "xdotool", "key", "Escape")
        if not smtp_banner(smtp):
            raise SystemExit("FAIL: no SMTP answer while the about window is open")
        server.send_signal(signal.SIGTERM)
        if server.wait(timeout=30) != 0:
            raise SystemExit("FAIL: server exit status")
        print("ok")
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(folder, ignore_errors=True)


main()
