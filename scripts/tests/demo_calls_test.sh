#!/usr/bin/env bash
# The demo's calls against central-sim on loopback with ivr-demo.sim, run by the Linux program or by
# the Windows one under Wine (a folder with RoruduzuvUdivozu.exe), from a copy of the given folder:
#   demo_calls_test.sh <source root> <central-sim> <program folder> <library>[|<scenario>] run|refused <out> [<line>...]
# "run": the library's scenario (default Greeting) as scenario 1, with the further lines as its
# settings lines, takes the script's three calls as the script expects. "refused": the service does
# not load the library and logs why. Either way "-t" from the same folder then stops the program. <out> gets the hourly log (log), the
# simulator's record (sim.record) and what differs by the run (run.env: folder and ports), for
# scripts/tests/demo_compare.sh. The Windows program needs $WINEPREFIX (windows-tests.sh makes one).
set -euo pipefail
root=$1 sim=$2 dist=$3 lib=${4%%|*} expect=$5 out=$6
scenario=Greeting
[ "$lib" != "$4" ] && scenario=${4#*|}
shift 6
. "$root/scripts/demo-common.sh"
demo_scratch demo
name=$(basename "$lib")
log() { find "$work/program/Logs" -type f -name '[0-9]*_RoruduzuvUdivozu*.log' 2>/dev/null | sort | xargs -r cat; }
# Whether the log has the text: read whole first, since "grep -q" stopping early would leave the
# reader of a long log with a broken pipe, which pipefail counts as no match.
log_has() {
  log >"$work/log.now" || true
  grep -qF "$1" "$work/log.now"
}
fail() {
  echo "FAIL ($name): $*"
  log | iconv -f CP1251 -t UTF-8 | tail -n 40
  [ -f "$work/sim.record" ] && tail -n 20 "$work/sim.record"
  exit 1
}
cp -r "$dist" "$work/program"
cp "$lib" "$work/program/Scenarios/$name"
if [ -f "$work/program/RoruduzuvUdivozu.exe" ]; then
  export WINEDEBUG=-all
  program() { (cd "$work/program" && exec timeout -k 5 "$1" wine RoruduzuvUdivozu.exe "${@:2}"); }
else
  # No machine-wide tariff settings either: the Windows prefix has no registry key for them.
  export VARN_MACHINE_SETTINGS_DIR="$work/machine"
  mkdir -p "$VARN_MACHINE_SETTINGS_DIR"
  program() { (cd "$work/program" && exec timeout -k 5 "$1" ./RoruduzuvUdivozu "${@:2}"); }
fi

sim_port=0
if [ "$expect" = run ]; then
  # Neither program folder has a tariff library (a Windows site brings its own VtarDLL.dll), so the
  # service asks for no tariff work after registering: the script's expectations of it go, its
  # calls stay as they are.
  sed '/^note with its tariff library initialised/,/^expect msg 11 /{/^expect msg 11 /!d}' \
    "$root/tools/central-sim/examples/ivr-demo.sim" >"$work/ivr-demo.sim"
  "$sim" -p 0 --port-file "$work/sim.port" --linger --hex-limit 0 -r "$work/sim.record" \
    -s "$work/ivr-demo.sim" >"$work/sim.out" 2>&1 &
  sim_pid=$!
  wait_for_sim "$work"
  sim_port=$(cat "$work/sim.port")
fi
cfg_port=$(free_port)
demo_settings "$cfg_port" "$sim_port" "$@" | sed "s/^Name=IVR.so|Greeting/Name=$name|$scenario/" \
  >"$work/program/RoruduzuvUdivozu.ini"

program 150 -d >"$work/prog.out" 2>&1 &
prog_pid=$!
# The service names its scenario library (loaded or refused) before it connects to the server.
for _ in $(seq 300); do log_has "Scenario library \"$name\" loaded" || log_has "Scenario library \"$name\" not loaded" && break; kill -0 "$prog_pid" 2>/dev/null || break; sleep 0.1; done
if [ "$expect" = refused ]; then
  log_has "[System] Scenario library \"$name\" not loaded: entry points missing: autoFinalize" \
    || fail "no refusal in the log"
  log_has "Scenario library \"$name\" loaded" && fail "the library was loaded"
else
  log_has "Scenario library \"$name\" loaded" || fail "the library was not loaded"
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
program 60 -t >"$work/stop.out" 2>&1 || true
grep -q "Terminate event sent successfully" "$work/stop.out" || { cat "$work/stop.out"; fail "-t did not find the program"; }
for _ in $(seq 300); do kill -0 "$prog_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$prog_pid" 2>/dev/null && fail "the program did not stop after -t"
wait "$prog_pid" || fail "the program ended with status $?"
prog_pid=""
if [ -n "$sim_pid" ]; then
  kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
fi
mkdir -p "$out"
log >"$out/log"
[ -f "$work/sim.record" ] && cp "$work/sim.record" "$out/sim.record"
printf '%s\n' "folder=$work/program" "ports=$cfg_port $sim_port" >"$out/run.env"
echo "ok ($name, $expect${calls:+, calls $calls})"
