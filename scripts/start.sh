#!/bin/sh
# Sets up, builds and starts Larkpost in the folder run/ (or the folder
# given as the first argument), with its default settings.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLARKPOST_TESTS=OFF >/dev/null
ninja -C "$top/build" larkpost
folder=${1:-"$top/run"}
mkdir -p "$folder"
cd "$folder"
binary="$top/build/larkpost"

# The default ports (25, 110, 13) are below 1024. A user who is not root
# needs the bind capability on the binary; without sudo, the first start
# is seeded with high ports instead.
if [ "$(id -u)" -ne 0 ] && [ ! -f registry.ini ]; then
  if sudo -n true 2>/dev/null && sudo -n setcap cap_net_bind_service=+ep "$binary" 2>/dev/null; then
    echo "Granted the bind capability to $binary (sudo setcap): the default ports work."
  else
    umask 077
    printf '[Software\\Larkpost]\nDaytimeEnabled=TRUE\nDayTimePort=1313\nPop3Port=1110\nSmtpPort=2525\n' > registry.ini
    [ -f popusers.ini ] || : > popusers.ini
    echo "Not root and no sudo: seeded registry.ini with SMTP 2525, POP3 1110, Daytime 1313."
  fi
fi
# The console's help and login texts, unless the folder has its own.
mkdir -p telnet
for text in help.txt motd.txt; do
  [ -f "telnet/$text" ] || cp "$top/data/telnet/$text" "telnet/$text"
done
echo "Server folder: $folder"
exec "$binary"
