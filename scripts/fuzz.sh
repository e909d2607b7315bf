#!/bin/sh
# Builds the fuzz targets with clang in build-fuzz and runs each one for
# SECONDS (default 30): first the inputs kept in fuzz/regressions/<target>/
# once each, then the fuzzer from the seeds in fuzz/corpus/<target>/.
# Inputs the fuzzer finds interesting collect in build-fuzz/corpus/, so
# later runs go on from there. Any finding fails the run; its input is left
# in build-fuzz/findings/<target>/ (fix it at its root, then keep it in
# fuzz/regressions/<target>/).
#   scripts/fuzz.sh          30 s per target
#   scripts/fuzz.sh 3600     the long run: an hour per target
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
LARKPOST_EXTRA_PACKAGES="clang libclang-rt-14-dev" "$top/scripts/setup.sh"
build="$top/build-fuzz"
# -O1 keeps the assertions and is quick to build; the sanitizers come with
# LARKPOST_FUZZ.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-O1 -g" -DLARKPOST_TESTS=OFF -DLARKPOST_FUZZ=ON >/dev/null
ninja -C "$build" fuzz_targets

export UBSAN_OPTIONS="print_stacktrace=1"
passed=0
failed=0
for source in "$top"/fuzz/targets/*.cpp; do
  name=$(basename "$source" .cpp)
  binary="$build/fuzz/fuzz_$name"
  work="$build/corpus/$name"
  findings="$build/findings/$name"
  log="$build/logs/$name.log"
  mkdir -p "$work" "$findings" "$build/logs"
  status=0
  regressions="$top/fuzz/regressions/$name"
  if [ -n "$(ls -A "$regressions" 2>/dev/null)" ]; then
    "$binary" -artifact_prefix="$findings/" "$regressions"/* >"$log" 2>&1 || status=$?
  fi
  dict=""
  [ -f "$top/fuzz/dict/$name.dict" ] && dict="-dict=$top/fuzz/dict/$name.dict"
  if [ "$status" -eq 0 ]; then
    # -timeout: an input that takes this long is a hang, a finding too.
    "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=8192 \
      -print_final_stats=1 $dict -artifact_prefix="$findings/" "$work" "$top/fuzz/corpus/$name" >>"$log" 2>&1 ||
      status=$?
  fi
  if [ "$status" -eq 0 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    echo "fuzz $name: ${runs:-0} inputs in ${seconds} s (${rate:-0}/s), no finding"
    passed=$((passed + 1))
  else
    tail -n 60 "$log"
    echo "fuzz $name: FINDING (log $log, input in $findings/)" >&2
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
