#!/usr/bin/env python3
"""Checks of the files a system install adds, each with Debian's own tool.

  unit     systemd-analyze verify on the service unit (its ExecStart pointed
           at the built binary), then systemd-analyze security's table and
           score, which must be "OK" or better
  man      the manual page renders with groff without a warning
  desktop  desktop-file-validate on the desktop and autostart entries
  install  cmake --install into a scratch folder: every file where a system
           looks for it, the icons PNG files of their sizes
Exit status 77 (skipped) when the tool a check needs is missing.
"""
import argparse
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile

SKIP = 77
ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256]
# systemd-analyze security's levels, best first.
GOOD_LEVELS = ("SAFE", "OK")


def need(tool):
    if shutil.which(tool) is None:
        print(f"skipped: {tool} is not installed")
        sys.exit(SKIP)


def run(command, **kw):
    print("$", " ".join(str(c) for c in command), flush=True)
    return subprocess.run(command, capture_output=True, text=True, **kw)


def check_unit(args, scratch):
    need("systemd-analyze")
    unit = (args.source / "larkpost.service").read_text()
    assert "ExecStart=/usr/bin/larkpost " in unit, "ExecStart is not the installed binary"
    copy = scratch / "larkpost.service"
    copy.write_text(unit.replace("ExecStart=/usr/bin/larkpost ", f"ExecStart={args.binary} "))
    # Documentation=man:larkpost(8) is looked up with man(1): give it ours.
    man8 = scratch / "man" / "man8"
    man8.mkdir(parents=True)
    shutil.copy(args.source / "larkpost.8", man8)
    env = dict(os.environ, MANPATH=str(scratch / "man"), SYSTEMD_LOG_LEVEL="notice")
    verify = run(["systemd-analyze", "verify", str(copy)], env=env)
    out = verify.stdout + verify.stderr
    # Only what concerns this unit (by its name or its file's path: unknown
    # keys are reported by line, and do not fail the command): a container
    # lacks units that others name.
    ours = [line for line in out.splitlines() if "larkpost.service" in line]
    print(out)
    if verify.returncode != 0 or ours:
        print("systemd-analyze verify found problems in the unit")
        return 1
    security = run(["systemd-analyze", "security", "--offline=true", str(copy)], env=env)
    print(security.stdout + security.stderr)
    score = re.search(r"Overall exposure level for \S+: ([0-9.]+) ([A-Z]+)", security.stdout)
    if security.returncode != 0 or not score:
        print("systemd-analyze security gave no score")
        return 1
    level = score.group(2)
    if level not in GOOD_LEVELS:
        print(f"exposure level {level}: worse than OK")
        return 1
    return 0


def check_man(args, scratch):
    need("groff")
    render = run(["groff", "-man", "-Tutf8", "-ww", "-z", str(args.source / "larkpost.8")],
                 env=dict(os.environ, LC_ALL="C.UTF-8"))
    if render.returncode != 0 or render.stderr:
        print(render.stderr)
        return 1
    if shutil.which("man"):
        # man(1) adds its own checks (preprocessors, the page's width).
        page = run(["man", "--warnings", "-l", str(args.source / "larkpost.8")],
                   env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
        # Into a pipe the page comes in overstrike (X backspace X) for bold.
        text = re.sub(".\b", "", page.stdout)
        if page.returncode != 0 or page.stderr or "SYNOPSIS" not in text:
            print(page.stderr)
            return 1
    return 0


def check_desktop(args, scratch):
    need("desktop-file-validate")
    entries = [str(args.source / name) for name in ("larkpost.desktop", "larkpost-tray.desktop")]
    check = run(["desktop-file-validate", *entries])
    print(check.stdout + check.stderr)
    return 0 if check.returncode == 0 and not check.stdout.strip() else 1


def png_size(path):
    head = path.read_bytes()[:24]
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def check_install(args, scratch):
    root = scratch / "root"
    done = run(["cmake", "--install", str(args.build)], env=dict(os.environ, DESTDIR=str(root)))
    if done.returncode != 0:
        print(done.stdout + done.stderr)
        return 1
    # The prefix the build was configured with, as cmake recorded it.
    cache = (args.build / "CMakeCache.txt").read_text()
    prefix = next(line.split("=", 1)[1] for line in cache.splitlines()
                  if line.startswith("CMAKE_INSTALL_PREFIX:"))
    base = root / prefix.lstrip("/")
    expected = {
        "lib/systemd/system/larkpost.service": (args.source / "larkpost.service").read_bytes(),
        "share/man/man8/larkpost.8": (args.source / "larkpost.8").read_bytes(),
        "share/applications/larkpost.desktop": (args.source / "larkpost.desktop").read_bytes(),
        "share/bash-completion/completions/larkpost": (args.source / "completion/larkpost.bash").read_bytes(),
    }
    failures = 0
    for rel, content in expected.items():
        if not (base / rel).is_file() or (base / rel).read_bytes() != content:
            print(f"missing or different: {prefix}/{rel}")
            failures += 1
    autostart = root / args.sysconfdir.lstrip("/") / "xdg/autostart/larkpost-tray.desktop"
    if not autostart.is_file():
        print(f"missing: {args.sysconfdir}/xdg/autostart/larkpost-tray.desktop")
        failures += 1
    for size in ICON_SIZES:
        icon = base / f"share/icons/hicolor/{size}x{size}/apps/larkpost.png"
        got = png_size(icon) if icon.is_file() else None
        if got != (size, size):
            print(f"{icon.relative_to(root)}: {got}, not a PNG of {size}x{size}")
            failures += 1
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=["unit", "man", "desktop", "install"])
    parser.add_argument("--source", type=pathlib.Path, required=True, help="the packaging/ folder")
    parser.add_argument("--build", type=pathlib.Path, required=True, help="the build folder")
    parser.add_argument("--binary", type=pathlib.Path, required=True)
    parser.add_argument("--sysconfdir", required=True, help="CMAKE_INSTALL_FULL_SYSCONFDIR")
    args = parser.parse_args()
    checks = {"unit": check_unit, "man": check_man, "desktop": check_desktop, "install": check_install}
    with tempfile.TemporaryDirectory(prefix="larkpost-packaging-") as scratch:
        return checks[args.check](args, pathlib.Path(scratch))


if __name__ == "__main__":
    sys.exit(main())
