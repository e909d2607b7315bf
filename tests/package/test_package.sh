#!/bin/sh
# The Debian package, end to end: build it (scripts/package.sh), run lintian,
# check its file list, unpack it into a temporary root and start the
# unpacked server from there in a temporary server folder (no
# LD_LIBRARY_PATH): it must load its provider from its private folder, serve
# the installed WebMail page, take a message over SMTP and serve it over
# POP3. With LARKPOST_PACKAGE_INSTALL=1 it also installs the package for
# real (apt), checks that nothing is enabled, that remove keeps the state
# folder and purge removes it: that changes the machine, so it is opt-in.
# Only as root (package tools, the mount namespace); skipped otherwise.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the package test runs as root only"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/larkpost-pkgtest-XXXXXX")
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# --- build and lint ---
"$top/scripts/package.sh" "$work/out" >/dev/null
deb=$(ls "$work"/out/larkpost_*.deb)
echo "Built $(basename "$deb")"
echo "--- lintian"
lintian --info --display-info "$deb" >"$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
# Info tags are shown, not failed on; larkpost(8) comes with packaging/,
# until then its absence is expected.
grep -E '^[EW]: ' "$work/lintian.txt" >"$work/lintian-tags" || true
[ -f "$top/packaging/CMakeLists.txt" ] || sed -i '/no-manual-page \[usr\/bin\/larkpost\]$/d' "$work/lintian-tags"
[ ! -s "$work/lintian-tags" ] || fail "lintian: $(cat "$work/lintian-tags")"
echo "--- lintian: no errors or warnings"

# --- the file list ---
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files"
expect="/usr/bin/larkpost /usr/bin/cmcstore-setup /usr/lib/$multiarch/larkpost/libcmcstore.so
  /usr/share/larkpost/telnet/help.txt /usr/share/larkpost/telnet/motd.txt /usr/share/larkpost/webmail/intro.htm
  /usr/share/doc/larkpost/copyright"
# The service's files come with packaging/ (its own install rules).
if [ -f "$top/packaging/CMakeLists.txt" ]; then
  expect="$expect /usr/share/man/man8/larkpost.8.gz /usr/share/applications/larkpost.desktop
    /etc/xdg/autostart/larkpost-tray.desktop /usr/share/bash-completion/completions/larkpost"
  grep -qE '^/(usr/)?lib/systemd/system/larkpost\.service$' "$work/files" || fail "no larkpost.service in the package"
  grep -qE '^/usr/share/icons/hicolor/[0-9]+x[0-9]+/apps/larkpost\.png$' "$work/files" || fail "no icon in the package"
fi
for f in $expect; do
  grep -qxF "$f" "$work/files" || fail "$f missing from the package"
done
# Nothing of the tests, the benchmarks or the fuzz targets; no public library.
if grep -E '_tests$|bench|fuzz|cmctest|^/usr/lib/'"$multiarch"'/lib' "$work/files"; then fail "unexpected files above"; fi
echo "--- file list: as expected ($(grep -c '[^/]$' "$work/files") files)"

# --- the unpacked tree runs ---
root="$work/root"
dpkg -x "$deb" "$root"
binary="$root/usr/bin/larkpost"
if readelf -d "$binary" | grep -E 'RPATH|RUNPATH'; then fail "the installed binary has a run path"; fi
ports=$(python3 -c '
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))')
set -- $ports
smtp=$1 pop3=$2 web=$3
srv="$work/server"
mkdir -p "$srv"
cd "$srv"
# The relay's next hop is the discard port: nothing leaves this machine.
printf '[Software\\Larkpost]\nSmtpPort=%s\nPop3Port=%s\nWebMailEnabled=TRUE\nWebMailPort=%s\nHeloName=larkpost.test\nRelayHost=127.0.0.1:9\nMapiEnabled=TRUE\n[SOFTWARE\\Microsoft\\Windows Messaging Subsystem]\nMAPI=1\n' \
  "$smtp" "$pop3" "$web" >registry.ini
chmod 600 registry.ini
printf 'larkpost.test\r\n' >domain.ini
printf 'secret\n' | env -u LD_LIBRARY_PATH "$binary" --add-user bob >/dev/null
printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
# A resolver on loopback only, in a mount namespace of the server's own.
env -u LD_LIBRARY_PATH -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
  unshare -m sh -c 'mount --make-rprivate / && mount --bind "$1" /etc/resolv.conf && exec "$2" --headless' \
  sh "$work/resolv.conf" "$binary" >log.txt 2>stderr.txt &
server_pid=$!
i=0
until grep -q "Smtp-Relay thread started" log.txt 2>/dev/null; do
  i=$((i + 1))
  [ $i -le 200 ] || { cat log.txt stderr.txt; fail "the unpacked server did not start"; }
  sleep 0.1
done
grep -q "Mapi Support loaded" log.txt || { cat log.txt stderr.txt; fail "the provider was not loaded from the private folder"; }
curl -sS --max-time 10 "http://127.0.0.1:$web/" >intro.out
grep -q "Larkpost WebMail" intro.out || { cat intro.out; fail "WebMail did not serve the installed page"; }
swaks --silent 2 --server 127.0.0.1 --port "$smtp" --from alice@example.org --to bob@larkpost.test \
  --header "Subject: package test" --body "Sent to the unpacked package." || fail "SMTP"
curl -sS --max-time 10 -u bob:secret "pop3://127.0.0.1:$pop3/1" >message.out || fail "POP3"
grep -q "Sent to the unpacked package." message.out || { cat message.out; fail "POP3 did not serve the message"; }
kill -TERM "$server_pid"
wait "$server_pid" || fail "the server's exit status"
server_pid=""
grep -q "Larkpost stopped" log.txt || fail "no clean stop"
[ ! -s stderr.txt ] || { cat stderr.txt; fail "the server wrote to standard error"; }
cd "$work"
echo "--- the unpacked server: provider, WebMail page, SMTP in and POP3 out from the installed tree"

# --- installed for real (opt-in) ---
if [ "${LARKPOST_PACKAGE_INSTALL:-}" != 1 ]; then
  echo "SKIPPED part: the real install (set LARKPOST_PACKAGE_INSTALL=1 to install, remove and purge it here)"
  exit 0
fi
if dpkg-query -W -f='${Status}' larkpost 2>/dev/null | grep -q "install ok installed"; then
  fail "larkpost is installed on this machine already: not touching it"
fi
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt install"; }
if [ -f "$top/packaging/CMakeLists.txt" ]; then
  unit=$(systemctl show -P FragmentPath larkpost.service 2>/dev/null || true)
  [ -f /lib/systemd/system/larkpost.service ] || [ -f /usr/lib/systemd/system/larkpost.service ] || fail "no unit installed"
  state=$(systemctl is-enabled larkpost.service 2>/dev/null || true)
  [ "$state" = disabled ] || fail "the unit is '$state', not disabled"
  echo "--- installed: the unit is present and disabled ($unit)"
fi
# The state the service would have made (DynamicUser, StateDirectory).
mkdir -p /var/lib/private/larkpost
: >/var/lib/private/larkpost/popusers.ini
ln -sfn private/larkpost /var/lib/larkpost
dpkg -r larkpost >/dev/null
[ -f /var/lib/private/larkpost/popusers.ini ] || fail "remove took the state folder"
[ ! -e /usr/bin/larkpost ] || fail "remove left the binary"
dpkg -P larkpost >/dev/null
[ ! -e /var/lib/private/larkpost ] && [ ! -e /var/lib/larkpost ] && [ ! -L /var/lib/larkpost ] || fail "purge left the state folder"
echo "--- installed, removed (state kept) and purged (state gone)"
