#!/usr/bin/env bash
# The Windows build's tests under 32-bit Wine, in a Wine prefix of this run's own:
#   windows-tests.sh [<Linux build> [<Windows build>]]   (defaults build/ and build-win/)
# builds the Windows tree, runs its unit test programs (one ctest test each), then the program
# against the Linux central-sim with the sample IVR as the service ships it, as MinGW and MSVC
# export it, and one without a required entry point; then the service under Wine's service manager. Skips, with a line that says so, only when
# Wine itself cannot start. The Linux build must be there already (central-sim).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
linux=${1:-$root/build}
win=${2:-$root/build-win}
jobs=${JOBS:-$(nproc)}

mkdir -p "$win"
BUILD_DIR="$win" "$root/scripts/build-windows.sh" >"$win/build.log" 2>&1 || { tail -n 60 "$win/build.log"; echo "windows: the build failed"; exit 1; }

export WINEPREFIX
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/varn-wine-$$.XXXXXX")
export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() { timeout 30 wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"; }
trap cleanup EXIT
if ! timeout -k 10 180 wineboot -i >"$WINEPREFIX.boot.log" 2>&1; then
  echo "windows: SKIPPED: Wine cannot start here ($(tail -n 1 "$WINEPREFIX.boot.log" 2>/dev/null))"
  rm -f "$WINEPREFIX.boot.log"
  exit 0
fi
rm -f "$WINEPREFIX.boot.log"

ctest --test-dir "$win" --output-on-failure -j"$jobs" --timeout 300 -V >"$win/ctest-wine.log" 2>&1 || {
  grep -E 'Failure|FAILED|Which is|Expected' "$win/ctest-wine.log" | head -n 80; echo "windows: unit tests failed under Wine"; exit 1; }
echo "windows: unit tests under Wine: $(awk '/\[  PASSED  \] [0-9]+ test/ { n += $(NF-1) } END { print n + 0 }' "$win/ctest-wine.log") cases passed in $(grep -cE 'Test +#[0-9]+: .* Passed' "$win/ctest-wine.log") programs"

variants="$win/samples/ivr/windows-variants"
status=0
for c in "$win/dist/Scenarios/IVR.dll run" "$variants/IVR_mingw.dll run" "$variants/IVR_msvc.dll run" \
         "$variants/IVR_no_finalize.dll refused"; do
  set -- $c
  if out=$(timeout -k 10 240 "$root/scripts/tests/windows_demo_test.sh" "$root" "$linux" "$win" "$1" "$2" 2>&1); then
    echo "windows: end to end: $out"
  else
    echo "$out" | tail -n 60
    echo "windows: end to end FAILED: $(basename "$1") $2"
    status=1
  fi
done
# Service mode under Wine's service manager (a prefix of its own).
"$root/scripts/tests/wine_service_test.sh" "$win/dist" "$linux/dist" || status=1
exit $status
