#!/usr/bin/env bash
# Builds the engine tests with ThreadSanitizer (clang) in build-tsan/ (or $TSAN_BUILD_DIR) and runs
# the ones whose threads meet: scenario threads changing subscriptions and sending server commands
# while the main thread delivers notifications. Extra arguments go to the test program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TSAN_BUILD_DIR:-$root/build-tsan}
flags="-fsanitize=thread -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARN_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
  -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target engine_tests
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$build/engine/tests/engine_tests" \
  --gtest_filter="${TSAN_FILTER:-OperatorTest.*}" "$@"
