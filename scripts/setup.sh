#!/bin/sh
# Installs the Debian packages the build and the tests need, when missing.
set -eu
PACKAGES="cmake ninja-build g++ pkg-config qt6-base-dev libsodium-dev libssl-dev libgtest-dev libopendkim-dev libsystemd-dev libgmime-3.0-dev python3 libcap2-bin ${LARKPOST_EXTRA_PACKAGES:-}"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get install -y --no-install-recommends $missing || {
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends $missing
}
