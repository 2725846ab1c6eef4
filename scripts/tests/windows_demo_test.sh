#!/usr/bin/env bash
# The Windows program under Wine against the Linux central-sim on loopback, with ivr-demo.sim:
#   windows_demo_test.sh <source root> <Linux build> <Windows build> <scenario DLL> run|refused
# "run": the DLL, as scenario 1, takes the script's three calls as the script expects, and "-t"
# from the same folder stops the program. "refused": the service does not load it and logs why.
# Needs $WINEPREFIX (scripts/windows-tests.sh makes one per test run).
set -euo pipefail
root=$1 linux=$2 win=$3 dll=$4 expect=$5
. "$root/scripts/demo-common.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/varn-windemo-$$.XXXXXX")
prog_pid="" sim_pid=""
cleanup() {
  [ -n "$prog_pid" ] && kill "$prog_pid" 2>/dev/null && wait "$prog_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL ($(basename "$dll")): $*"; [ -d "$work/program/Logs" ] && find "$work/program/Logs" -name '*.log' -exec iconv -f CP1251 -t UTF-8 {} + | tail -n 40; [ -f "$work/sim.record" ] && tail -n 20 "$work/sim.record"; exit 1; }
export WINEDEBUG=-all
wine_run() { timeout -k 5 "$1" wine "${@:2}"; }

cp -r "$win/dist" "$work/program"
name=$(basename "$dll")
cp "$dll" "$work/program/Scenarios/$name"
cfg_port=$(free_port) sim_port=$(free_port)
demo_settings "$cfg_port" "$sim_port" DigitTimeout=3000 PlayOnes=1 | sed "s/^Name=IVR.so|/Name=$name|/" \
  >"$work/program/RoruduzuvUdivozu.ini"
log() { find "$work/program/Logs" -type f -name '[0-9]*_RoruduzuvUdivozu.exe.log' -exec cat {} + 2>/dev/null | iconv -f CP1251 -t UTF-8; }

(cd "$work/program" && exec timeout -k 5 150 wine RoruduzuvUdivozu.exe -d >"$work/prog.out" 2>&1) &
prog_pid=$!
# The service names its scenario library (loaded or refused) before it connects to the server.
for _ in $(seq 300); do log | grep -q "Scenario library \"$name\"" && break; kill -0 "$prog_pid" 2>/dev/null || break; sleep 0.1; done
if [ "$expect" = refused ]; then
  log | grep -qF "[System] Scenario library \"$name\" not loaded: entry points missing: autoFinalize" \
    || fail "no refusal in the log"
  log | grep -q "Scenario library \"$name\" loaded" && fail "the library was loaded"
else
  log | grep -q "Scenario library \"$name\" loaded" || fail "the library was not loaded"
  # Without a tariff library (the site's own VtarDLL.dll is not in our folder) the service asks for no
  # tariff work after registering: the script's expectations of it go, its calls stay as they are.
  sed '/^note with its tariff library initialised/,/^expect msg 11 /{/^expect msg 11 /!d}' \
    "$root/tools/central-sim/examples/ivr-demo.sim" >"$work/ivr-demo.sim"
  "$linux/dist/tools/central-sim" -p "$sim_port" --port-file "$work/sim.port" --linger -r "$work/sim.record" \
    -s "$work/ivr-demo.sim" >"$work/sim.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 900); do
    grep -q "demo script finished\|!! FAIL" "$work/sim.record" 2>/dev/null && break
    kill -0 "$prog_pid" 2>/dev/null || break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "!! FAIL" "$work/sim.record" && fail "the simulator's script failed"
  grep -q "demo script finished" "$work/sim.record" || fail "the simulator's script did not end"
  calls=$(awk '/== note: call [0-9]+:/ { calls++; failed[calls] = 0; next }
               /!! FAIL/ { if (calls) failed[calls] = 1 }
               END { ok = 0; for (i = 1; i <= calls; i++) ok += !failed[i]; printf "%d/%d", ok, calls }' "$work/sim.record")
  [ "$calls" = "3/3" ] || fail "calls as expected: $calls"
fi
# "-t" from the same folder reaches this copy through its named event.
(cd "$work/program" && wine_run 60 RoruduzuvUdivozu.exe -t >"$work/stop.out" 2>&1) || true
grep -q "Terminate event sent successfully" "$work/stop.out" || { cat "$work/stop.out"; fail "-t did not find the program"; }
for _ in $(seq 300); do kill -0 "$prog_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$prog_pid" 2>/dev/null && fail "the program did not stop after -t"
wait "$prog_pid" || fail "the program ended with status $?"
prog_pid=""
echo "ok ($name, $expect${calls:+, calls $calls})"
