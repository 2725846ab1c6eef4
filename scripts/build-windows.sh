#!/usr/bin/env bash
# Cross-builds the 32-bit Windows program into build-win/ (or $BUILD_DIR) with $JOBS jobs: the ready
# program folder is its dist/ (RoruduzuvUdivozu.exe, our transport DLLs, Scenarios\, tools\).
# Extra arguments go to cmake (-DVARN_TESTS=OFF builds the program folder alone).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-deps.sh"
build=${BUILD_DIR:-$root/build-win}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-w64-mingw32.cmake" "$@" >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target varn_windows
