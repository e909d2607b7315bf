#!/bin/sh
# Sets up, builds with AddressSanitizer and UBSan, warnings as errors, and
# runs every test.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
# With the real mail clients and the browser the end-to-end tests drive.
LARKPOST_EXTRA_PACKAGES="curl fetchmail chromium" "$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build-test" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DLARKPOST_SANITIZE=ON -DLARKPOST_WERROR=ON >/dev/null
ninja -C "$top/build-test"
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cd "$top/build-test"
ctest --output-on-failure -j "$jobs" --timeout 300
