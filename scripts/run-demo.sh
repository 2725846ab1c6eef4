#!/usr/bin/env bash
# The main job: installs what is missing, builds, writes a settings file with the sample IVR
# (Scenarios/IVR.so, its "Greeting" scenario) as scenario 1, starts the simulated central server
# with tools/central-sim/examples/ivr-demo.sim (three calls: a digit, a time-out, a hang-up), runs
# the program in application mode (-d) against it from a copy of build/dist/ in build/demo/program/,
# and when the script has ended stops the program, then the simulator. The program folder has our
# tariff library (VtarDLL.so, configured with -T: its SQLite database in Data/) and recording
# library (MMI_VVB2.so). It shows the driver statistics as a configuration client sees them, the
# program's log of the run (the engine's and the scenario's lines), the simulator's decoded record
# and the call detail records the sample IVR wrote.
# The web console watches from the start. While the second call runs it shows the open sessions
# (udivozu-cfg sessions), before the stop the status and the console's /metrics; at the end a one-line
# summary of the calls. The build's own output is shown only when it fails.
# DEMO_SECONDS (default 60) bounds how long the program runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/demo-common.sh"
build=${BUILD_DIR:-$root/build}
mkdir -p "$build"
echo "== building into $build"
BUILD_DIR="$build" "$root/scripts/build.sh" >"$build/demo-build.log" 2>&1 || { cat "$build/demo-build.log"; exit 1; }
work="$build/demo"
dist="$work/program"   # a copy of build/dist, so its settings and logs stay out of the build
rm -rf "$work" && mkdir -p "$work" && cp -r "$build/dist" "$dist"
# The default tariff configuration: our library beside the program, its database in Data/.
(cd "$dist" && ./RoruduzuvUdivozu -T)

sim_pid="" prog_pid=""
web_pid=""
cleanup() {
  [ -n "$web_pid" ] && kill "$web_pid" 2>/dev/null && wait "$web_pid" 2>/dev/null || true
  [ -n "$prog_pid" ] && kill -INT "$prog_pid" 2>/dev/null && wait "$prog_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
}
trap cleanup EXIT

script="$root/tools/central-sim/examples/ivr-demo.sim"
cfg_port=$(free_port) sim_port=$(free_port)
demo_settings "$cfg_port" "$sim_port" DigitTimeout=3000 PlayOnes=1 >"$dist/RoruduzuvUdivozu.ini"
# The web console watches from the start (its configuration port from the settings file).
web_port=$(free_port)
"$dist/tools/udivozu-web" --port "$web_port" >"$work/web.out" 2>&1 &
web_pid=$!
echo "== web console: http://127.0.0.1:$web_port/ (metrics: http://127.0.0.1:$web_port/metrics)"
echo "== program: $dist/RoruduzuvUdivozu -d (server 127.0.0.1:$sim_port, configuration port $cfg_port)"
started=$(date +%s)
(cd "$dist" && exec ./RoruduzuvUdivozu -d) &
prog_pid=$!
# The simulator starts once the console watches, so the console sees every call; the program
# connects at its next attempt.
for _ in $(seq 100); do
  python3 -c 'import json, sys, urllib.request; sys.exit(0 if json.load(urllib.request.urlopen(sys.argv[1], timeout=2))["connected"] else 1)' \
    "http://127.0.0.1:$web_port/api/state" 2>/dev/null && break
  sleep 0.1
done
echo "== starting central-sim with $script"
"$dist/tools/central-sim" -p "$sim_port" --port-file "$work/sim.port" --linger -r "$work/sim.record" \
  -s "$script" >"$work/sim.out" 2>&1 &
sim_pid=$!
wait_for_sim "$work"


log() { find "$dist/Logs" -type f -name '[0-9]*_RoruduzuvUdivozu.log' -newermt "@$((started - 1))" 2>/dev/null | sort | tail -n 1; }
deadline=$((started + ${DEMO_SECONDS:-60}))
echo "== waiting for the simulator's script to end (at most ${DEMO_SECONDS:-60} s)"
shown=""
while [ "$(date +%s)" -lt "$deadline" ]; do
  grep -q "demo script finished\|!! FAIL" "$work/sim.record" 2>/dev/null && break
  kill -0 "$prog_pid" 2>/dev/null || break
  # The second call waits seconds for a digit: time to look at it as an administrator would.
  if [ -z "$shown" ] && grep -q "ok: expect cmConnectVoice 2" "$work/sim.record" 2>/dev/null; then
    shown=1
    echo "== open sessions during call 2 (udivozu-cfg sessions)"
    "$dist/tools/udivozu-cfg" --port "$cfg_port" sessions || true
  fi
  sleep 0.2
done
echo "== status (udivozu-cfg status)"
"$dist/tools/udivozu-cfg" --port "$cfg_port" status || true
echo "== the console's counters (curl http://127.0.0.1:$web_port/metrics, without the comment lines)"
python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode(), end="")' \
  "http://127.0.0.1:$web_port/metrics" | grep -v '^#' || true
echo "== driver statistics (udivozu-cfg stats: call detail records written/pending per driver)"
"$dist/tools/udivozu-cfg" --port "$cfg_port" stats --count 1 || true
kill -INT "$prog_pid" 2>/dev/null || true
wait "$prog_pid" 2>/dev/null || true
prog_pid=""

f=$(log)
echo
echo "== program log: $f (this run)"
[ -n "$f" ] && awk -v t="$(date -d "@$started" +%H:%M:%S)" 'substr($0,1,8) >= t || substr($0,1,1) !~ /[0-9]/' "$f" \
  | iconv -f CP1251 -t UTF-8 | grep -v "^.\{0,13\}\[CFGServer\]" | tail -n 120
echo
echo "== central-sim record: $work/sim.record (decoded; the hex of each message after | is cut to 60 characters)"
# Registration and channel loading are long; the calls follow them.
sed -e 's/\(| .\{0,60\}\).*/\1/' "$work/sim.record" | cut -c1-200
kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
sim_pid=""
db="$dist/Data/billing.db"
echo
echo "== call detail records: sqlite3 $db 'select ... from cdr'"
if command -v sqlite3 >/dev/null && [ -f "$db" ]; then
  sqlite3 -header -column "$db" \
    'select id, session, node, calling, started, answered, ended, duration_ms, talk_ms from cdr order by id'
fi
# One line: the calls of the script and how many went as it expected (no failed expectation
# between a call's note and the next one).
echo "== $(awk '/== note: call [0-9]+:/ { calls++; failed[calls] = 0; next }
               /!! FAIL/ { if (calls) failed[calls] = 1; else early = 1 }
               END { ok = 0; for (i = 1; i <= calls; i++) ok += !failed[i]
                     printf "%d calls, %d as expected%s", calls, ok, early ? " (failed before the first call)" : "" }' \
               "$work/sim.record")"
if grep -q "!! FAIL" "$work/sim.record"; then echo "== the simulator's script FAILED"; exit 1; fi
echo "== the simulator's script ran to its end"
