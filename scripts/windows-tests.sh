#!/usr/bin/env bash
# The Windows build's tests under 32-bit Wine, in a Wine prefix of this run's own:
#   windows-tests.sh [<Linux build> [<Windows build>]]   (defaults build/ and build-win/)
# builds the Windows tree, runs its unit test programs (one ctest test each), then the demo's calls
# by the Windows program and by the Linux one, compared (below); then the service under Wine's
# service manager. Skips, with a line that says so, only when Wine itself cannot start. The Linux
# build must be there already (its program folder and central-sim).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
linux=$(realpath -m "${1:-$root/build}")
win=$(realpath -m "${2:-$root/build-win}")
jobs=${JOBS:-$(nproc)}

mkdir -p "$win"
BUILD_DIR="$win" "$root/scripts/build-windows.sh" >"$win/build.log" 2>&1 || { tail -n 60 "$win/build.log"; echo "windows: the build failed"; exit 1; }

export WINEPREFIX
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/varn-wine-$$.XXXXXX")
export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
e2e=""
cleanup() { timeout 30 wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX" ${e2e:+"$e2e"}; }
trap cleanup EXIT
if ! timeout -k 10 180 wineboot -i >"$WINEPREFIX.boot.log" 2>&1; then
  echo "windows: SKIPPED: Wine cannot start here ($(tail -n 1 "$WINEPREFIX.boot.log" 2>/dev/null))"
  rm -f "$WINEPREFIX.boot.log"
  exit 0
fi
rm -f "$WINEPREFIX.boot.log"

ctest --test-dir "$win" --output-on-failure -j"$jobs" --timeout 300 -V >"$win/ctest-wine.log" 2>&1 || {
  grep -E 'Failure|FAILED|Which is|Expected' "$win/ctest-wine.log" | head -n 80; echo "windows: unit tests failed under Wine"; exit 1; }
echo "windows: unit tests under Wine: $(awk '/\[  PASSED  \] [0-9]+ test/ { n += $(NF-1) } /\[  SKIPPED \] [0-9]+ test/ { s += $(NF-1) }
  END { printf "%d cases passed (%d skipped: they hold on POSIX only)", n, s }' "$win/ctest-wine.log") in $(grep -cE 'Test +#[0-9]+: .* Passed' "$win/ctest-wine.log") programs"

# End to end: the demo's calls by the Linux program and by the Windows one under Wine, each against
# the Linux central-sim, under the same conditions (script, settings, what the program folder holds):
# the sample IVR as shipped, as MinGW (name@N) and MSVC (_name@N) export it, Remote.dll, and one
# without a required entry point (refused). The runs go side by side; each Windows run's log lines
# and simulator record must be those of the Linux program's run of the same library.
e2e=$(mktemp -d "${TMPDIR:-/tmp}/varn-e2e-$$.XXXXXX")
# The Linux program folder holding what the Windows one holds, and nothing else.
cp -r "$linux/dist" "$e2e/linux-program"
(cd "$e2e/linux-program" && find . -type f) | while read -r f; do
  [ -e "$win/dist/$f" ] || [ -e "$win/dist/${f%.so}.dll" ] || [ -e "$win/dist/$f.exe" ] || rm "$e2e/linux-program/$f"
done
# Remote.dll hands the calls to the sample IVR written as an application server (a Linux process).
python3 "$root/examples/remote/ivr.py" --listen 127.0.0.1:0 >"$e2e/app.out" 2>&1 &
app_pid=$!
for _ in $(seq 100); do grep -q '^LISTENING' "$e2e/app.out" && break; sleep 0.1; done
app="App=127.0.0.1:$(sed -n 's/^LISTENING //p' "$e2e/app.out")"
variants="$win/samples/ivr/windows-variants"
# name, library[|scenario], expectation, the run it is compared with: each Windows run with the Linux
# program's run of the same library.
runs=("linux $e2e/linux-program/Scenarios/IVR.so run -" "IVR $win/dist/Scenarios/IVR.dll run linux"
      "IVR_mingw $variants/IVR_mingw.dll run linux" "IVR_msvc $variants/IVR_msvc.dll run linux"
      "linux-Remote $e2e/linux-program/Scenarios/Remote.so|Remote run -"
      "Remote $win/dist/Scenarios/Remote.dll|Remote run linux-Remote"
      "IVR_no_finalize $variants/IVR_no_finalize.dll refused -")
pids=()
for r in "${runs[@]}"; do
  set -- $r
  dist=$win/dist
  [ "${1%%-*}" = linux ] && dist=$e2e/linux-program
  timeout -k 10 240 "$root/scripts/tests/demo_calls_test.sh" "$root" "$linux/dist/tools/central-sim" "$dist" "$2" \
    "$3" "$e2e/$1" DigitTimeout=3000 PlayOnes=1 "$app" FallbackPhrase=9 >"$e2e/$1.out" 2>&1 &
  pids+=($!)
done
status=0
declare -A library
for i in "${!runs[@]}"; do
  set -- ${runs[$i]}
  library[$1]=$(basename "${2%%|*}")
  if wait "${pids[$i]}"; then
    echo "windows: end to end: $(tail -n 1 "$e2e/$1.out")"
  else
    tail -n 60 "$e2e/$1.out"
    echo "windows: end to end FAILED: ${library[$1]} $3"
    status=1
  fi
done
kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
for r in "${runs[@]}"; do
  set -- $r
  [ "$4" != - ] && [ -f "$e2e/$4/log" ] && [ -f "$e2e/$1/log" ] || continue
  if "$root/scripts/tests/demo_compare.sh" "$e2e/$4" "$e2e/$1" --name "${library[$1]}=${library[$4]}" >"$e2e/$1.diff"; then
    echo "windows: end to end: ${library[$1]}: the same log lines and simulator record as the Linux program with ${library[$4]}"
  else
    head -n 120 "$e2e/$1.diff"
    echo "windows: end to end FAILED: ${library[$1]}: log lines or simulator record differ from the Linux program's"
    status=1
  fi
done
# The HTTP plugin in the program, spoken to from the Linux side.
timeout -k 10 240 "$root/scripts/tests/windows_http_events_test.sh" "$root" "$linux" "$win" || status=1
# Service mode under Wine's service manager (a prefix of its own).
"$root/scripts/tests/wine_service_test.sh" "$win/dist" "$linux/dist" || status=1
exit $status
