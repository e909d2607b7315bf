#!/bin/sh
# Sets up, builds with AddressSanitizer and UBSan, warnings as errors, and
# runs every test; then builds the threaded parts with ThreadSanitizer in
# build-tsan and runs their tests and the end-to-end suite again there;
# last, a short run of every fuzz target (scripts/fuzz.sh).
# With --quick, for the inner loop: set up, the same ASan build, and the
# tests that stay in their own process (ctest label "unit") only.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
quick=false
case "${1:-}" in
  --quick) quick=true ;;
  "") ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
# With the real mail clients, the browser and the telnet client the
# end-to-end tests drive; the quick run needs none of them.
extra="systemd desktop-file-utils groff-base man-db python3-dkim curl fetchmail getmail6 openssl chromium swaks msmtp libnet-ssleay-perl mutt neomutt dnsmasq-base telnet s-nail xvfb trayer xdotool x11-utils fonts-wqy-microhei"
if $quick; then extra="fonts-wqy-microhei openssl"; fi
LARKPOST_EXTRA_PACKAGES="$extra" "$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build-test" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DLARKPOST_SANITIZE=ON -DLARKPOST_WERROR=ON >/dev/null
ninja -C "$top/build-test"
if $quick; then
  cd "$top/build-test" && exec ctest --output-on-failure -j "$jobs" --timeout 300 -L unit
fi
# Every window's screenshot stays here after the run, for a reviewer.
LARKPOST_SCREENSHOTS="${LARKPOST_SCREENSHOTS:-$top/build-test/screenshots}"
export LARKPOST_SCREENSHOTS
mkdir -p "$LARKPOST_SCREENSHOTS"
(cd "$top/build-test" && ctest --output-on-failure -j "$jobs" --timeout 300)
# The Debian package: built, linted, unpacked and run (as root only; it
# says so and passes otherwise). LARKPOST_PACKAGE_INSTALL=1 installs it too.
status=0
"$top/tests/package/test_package.sh" || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || exit "$status"

# ThreadSanitizer: only what runs threads (the log, the async socket, the
# relay queue, mail fetching, the gateway thread, the in-process server and the binary the
# end-to-end tests start); the other tests are left unbuilt there.
tsan="$top/build-tsan"
cmake -S "$top" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DLARKPOST_SANITIZE=thread -DLARKPOST_WERROR=ON >/dev/null
ninja -C "$tsan" core_tests platform_tests relay_tests mailbox_tests mapi_tests app_tests larkpost e2e_tests
reports="$tsan/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Reports go to files as well as failing the process: a server that the
# end-to-end tests start may halt without its test noticing.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$top/tests/tsan.supp log_path=$reports/report"
export TSAN_OPTIONS
status=0
# Without address randomisation: with many random bits the kernel can place
# mappings where this compiler's ThreadSanitizer needs its fixed layout. The
# packaging checks ran in the first pass; this build has no icons to install.
(cd "$tsan" && setarch "$(uname -m)" -R \
  ctest --output-on-failure -j "$jobs" --timeout 300 -E '_NOT_BUILT$' -LE packaging) || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  cat "$reports"/*
  echo "ThreadSanitizer reported the above" >&2
  exit 1
fi
[ "$status" -eq 0 ] || exit "$status"

# Every fuzz target briefly (clang, libFuzzer): its kept regression inputs,
# then 10 seconds of fuzzing from its seeds. The long run is
# scripts/fuzz.sh 3600.
"$top/scripts/fuzz.sh" 10
