#!/bin/sh
# Builds the Debian package (larkpost_*.deb) from debian/ and leaves it in
# the folder given as the argument. The build runs in a copy of the tree, so
# the sources get none of its files. Installs the packaging tools the way
# setup.sh installs the build's.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 OUTPUT-FOLDER" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
LARKPOST_EXTRA_PACKAGES="debhelper dpkg-dev fakeroot lintian ${LARKPOST_EXTRA_PACKAGES:-}" "$top/scripts/setup.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/larkpost-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/larkpost"
# What git knows of (committed or not, ignored files left out): no build
# folders, no server folders of a local run.
(cd "$top" && git ls-files -z --cached --others --exclude-standard) |
  (cd "$top" && xargs -0 cp --parents -t "$work/larkpost" 2>/dev/null || true)
[ -f "$work/larkpost/debian/rules" ] || { echo "package.sh: could not copy the tree" >&2; exit 1; }

jobs=${LARKPOST_JOBS:-6}
(cd "$work/larkpost" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1) || {
  tail -n 60 "$work/build.log" >&2
  echo "package.sh: dpkg-buildpackage failed" >&2
  exit 1
}
cp "$work"/larkpost_*.deb "$out/"
ls "$out"/larkpost_*.deb
