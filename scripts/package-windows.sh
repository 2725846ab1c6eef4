#!/usr/bin/env bash
# Packs the Windows program folder into build-win/varn-udivozu-<version>-win32.zip (or into the
# folder $BUILD_DIR): the exe, our DLLs, Scenarios\, Plugins\ and tools\, stripped, without the settings,
# logs or data of a run. PACKAGE_NO_BUILD=1 packs dist\ as it is; PACKAGE_OUT names another folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-win}
if [ -z "${PACKAGE_NO_BUILD:-}" ]; then
  mkdir -p "$build"
  BUILD_DIR="$build" "$root/scripts/build-windows.sh" >"$build/package-build.log" 2>&1 || { cat "$build/package-build.log"; exit 1; }
fi
version=$(sed -n 's/^project(VARNRoruduzuvUdivozu VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
out=${PACKAGE_OUT:-$build}
zipfile="$out/varn-udivozu-$version-win32.zip"
stage=$(mktemp -d "${TMPDIR:-/tmp}/varn-udivozu-win32.XXXXXX")
trap 'rm -rf "$stage"' EXIT

folder="$stage/VARNRoruduzuvUdivozu"
mkdir -p "$folder"
(cd "$build/dist" && tar --exclude='./*.ini' --exclude='./Logs' --exclude='./Data' --exclude='./tools/*.ini' \
   --exclude='./tools/*.token' --exclude='./Scenarios/*.ini' -cf - .) | (cd "$folder" && tar -xf -)
find "$folder" -type f \( -iname '*.exe' -o -iname '*.dll' \) -exec i686-w64-mingw32-strip --strip-debug {} +
rm -f "$zipfile"
(cd "$stage" && zip -q -r -X "$zipfile" VARNRoruduzuvUdivozu)
echo "$zipfile"
