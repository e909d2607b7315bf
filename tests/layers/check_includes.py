#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

The layers, lowest first; each may include only its own folder and those
below it:
  platform <- core <- reception, mailbox, relay, console, mapi <- net <- app <- ui
Only ui/ may include widget headers. The CMC provider in cmcstore/ is no
layer: it is loaded by the gateway, and sees only platform/ and the CMC
declarations mapi/cmc.h.
"""
import pathlib
import re
import sys

SUBSYSTEMS = ["reception", "mailbox", "relay", "console", "mapi"]
BELOW = {
    "platform": [],
    "core": ["platform"],
    **{s: ["core", "platform"] for s in SUBSYSTEMS},
    "net": SUBSYSTEMS + ["core", "platform"],
    "app": ["net"] + SUBSYSTEMS + ["core", "platform"],
    "ui": ["app", "net"] + SUBSYSTEMS + ["core", "platform"],
}
WIDGET_HEADER = re.compile(r"#\s*include\s*<(QtWidgets/|QApplication|QWidget|QDialog|QMessageBox|QMenu|"
                           r"QSystemTrayIcon|QLabel|QPushButton|QLineEdit|QListWidget|QTreeWidget)")
LOCAL_INCLUDE = re.compile(r'#\s*include\s*"([a-z_]+)/')


def problems(root):
    for folder, below in BELOW.items():
        allowed = set(below) | {folder}
        for path in sorted((root / folder).glob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                where = f"{path.relative_to(root)}:{number}"
                m = LOCAL_INCLUDE.match(line.strip())
                if m and m.group(1) in BELOW and m.group(1) not in allowed:
                    yield f"{where}: {folder}/ must not include {m.group(1)}/ (a higher or sibling layer)"
                if folder != "ui" and WIDGET_HEADER.match(line.strip()):
                    yield f"{where}: only ui/ may include widget headers"


def provider_problems(root):
    for path in sorted((root / "cmcstore").glob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = re.match(r'#\s*include\s*"([a-z_]+/[a-z_]+\.h)"', line.strip())
            if m and not (m.group(1).startswith(("platform/", "cmcstore/")) or m.group(1) == "mapi/cmc.h"):
                yield f"{path.relative_to(root)}:{number}: cmcstore/ may include only platform/ and mapi/cmc.h"
            if re.match(r"#\s*include\s*<Q", line.strip()):
                yield f"{path.relative_to(root)}:{number}: cmcstore/ is kept free of Qt"


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    found = list(problems(root)) + list(provider_problems(root))
    for p in found:
        print(p, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
