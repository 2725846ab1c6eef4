#!/usr/bin/env bash
# The test command: installs what is missing, builds, runs every test, then each fuzz target
# briefly, then the whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer (leaks
# checked; the sanitizer tree builds in build-asan/ while the fuzz targets run) and meanwhile the
# 32-bit Windows build's tests under Wine (build-win/; scripts/windows-tests.sh, its output after
# the suite's).
#   scripts/test.sh --tsan   the whole suite under ThreadSanitizer instead (build-tsan/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
# Every finding fails the run; the reports keep their stacks.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

sanitized_suite() {  # <build folder>
  ctest --test-dir "$1" --output-on-failure -j"$jobs" --timeout 300
}

if [ "${1:-}" = "--tsan" ]; then
  BUILD_TYPE=Debug BUILD_DIR="$root/build-tsan" "$root/scripts/build.sh" -DVARN_TSAN=ON -DVARN_BENCH=OFF
  sanitized_suite "$root/build-tsan"
  exit 0
fi

"$root/scripts/build.sh"
ctest --test-dir "$root/build" --output-on-failure -j"$jobs" --timeout 300

mkdir -p "$root/build-asan"
asan_log="$root/build-asan/build.log"
# Unoptimised: the sanitizer tree builds in far less time, and the suite waits on sockets, not on code.
BUILD_TYPE=Debug BUILD_DIR="$root/build-asan" "$root/scripts/build.sh" -DVARN_SANITIZE=ON -DVARN_BENCH=OFF >"$asan_log" 2>&1 &
asan_build=$!
if ! "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-15}"; then
  kill "$asan_build" 2>/dev/null || true
  exit 1
fi
if ! wait "$asan_build"; then
  tail -n 60 "$asan_log"
  echo "test: the sanitizer build failed"
  exit 1
fi
# The Windows cross-build and its Wine runs alongside the sanitizer suite, which mostly waits on
# sockets.
mkdir -p "$root/build-win"
windows_log="$root/build-win/windows-tests.log"
"$root/scripts/windows-tests.sh" "$root/build" "$root/build-win" >"$windows_log" 2>&1 &
windows=$!
suite=0
sanitized_suite "$root/build-asan" || suite=$?
windows_status=0
wait "$windows" || windows_status=$?
cat "$windows_log"
[ "$suite" -eq 0 ] && [ "$windows_status" -eq 0 ]
