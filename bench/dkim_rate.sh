#!/bin/sh
# dkim_rate.sh - DKIM signatures per second, RSA 2048 and Ed25519, one thread.
#
#   sh dkim_rate.sh [--binary PATH] [--secs S] [--cpu N] [SIZE...]   (sizes default 1024 65536 1048576)
#
# Compiles dkim_rate.cpp with g++ -O2 against the relay's signing routine,
# makes both keys with the Release binary's --dkim-key in a temporary folder,
# and runs the program on one core (taskset). key=value lines on stdout.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
binary="$root/build-bench/larkpost"
secs=3
cpu=$(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')
while [ $# -gt 0 ]; do
  case "$1" in
    --binary) binary=$2; shift 2 ;;
    --secs) secs=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || set -- 1024 65536 1048576
[ -x "$binary" ] || { echo "dkim_rate.sh: no binary $binary (build build-bench first)" >&2; exit 2; }
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")

work=$(mktemp -d "${TMPDIR:-/tmp}/larkpost-dkim-rate.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
g++ -std=c++20 -O2 -DNDEBUG -I"$root" -o "$work/dkim_rate" "$here/dkim_rate.cpp" \
  "$root/relay/dkim_signature.cpp" "$root/platform/ascii.cpp" $(pkg-config --cflags --libs opendkim openssl)
(cd "$work" && "$binary" --dkim-key example.org rsa >/dev/null && "$binary" --dkim-key example.org ed --ed25519 >/dev/null)
echo "cpu=$cpu"
echo "cpu_model=$(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1)"
echo "openssl=$(openssl version | cut -d' ' -f2)"
echo "opendkim=$(pkg-config --modversion opendkim)"
taskset -c "$cpu" "$work/dkim_rate" --secs "$secs" "$work/dkim-rsa.key,rsa2048" "$work/dkim-ed.key,ed25519" -- "$@"
