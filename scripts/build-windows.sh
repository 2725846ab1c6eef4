#!/usr/bin/env bash
# Cross-builds the 32-bit Windows program into build-win/ (or $BUILD_DIR) with $JOBS jobs: the ready
# program folder is its dist/ (RoruduzuvUdivozu.exe, our transport DLLs, Scenarios\, Plugins\, tools\).
# Extra arguments go to cmake (-DVARN_TESTS=OFF builds the program folder alone).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-win}
# cpp-httplib for Plugins\HttpEvents.dll: the header-only sources, kept in the build folder.
httplib="$build/deb-src/cpp-httplib"
"$root/scripts/setup-deps.sh" --httplib-source "$httplib"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-w64-mingw32.cmake" -DVARN_HTTPLIB_DIR="$httplib" "$@" >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target varn_windows
