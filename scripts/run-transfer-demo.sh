#!/usr/bin/env bash
# Two services hand a call over. Builds, copies the program folder twice (build/transfer-demo/A and
# B), starts central-sim with tools/central-sim/examples/transfer-demo.sim serving both, and runs
# both programs in application mode (-d): the sample IVR on A sends the caller who presses 2 to
# scenario 1 of service B ("Option2Transfer=8:1"; B's "ExtRedirectsIn" table lets service 7 hand
# calls to its scenario 1). When the script has ended it stops both programs, then the simulator,
# and shows both programs' logs of the run and the simulator's record, where every session message
# (17) between the services appears with its bytes. DEMO_SECONDS (default 60) bounds the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/demo-common.sh"
build=${BUILD_DIR:-$root/build}
BUILD_DIR="$build" "$root/scripts/build.sh"
work="$build/transfer-demo"
rm -rf "$work" && mkdir -p "$work" && cp -r "$build/dist" "$work/A" && cp -r "$build/dist" "$work/B"

sim_pid="" a_pid="" b_pid=""
cleanup() {
  for p in "$a_pid" "$b_pid"; do [ -n "$p" ] && kill -INT "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
}
trap cleanup EXIT

script="$root/tools/central-sim/examples/transfer-demo.sim"
echo "== starting central-sim with $script"
"$work/A/tools/central-sim" -p 0 --port-file "$work/sim.port" --linger --hex-limit 0 -r "$work/sim.record" \
  -s "$script" >"$work/sim.out" 2>&1 &
sim_pid=$!
wait_for_sim "$work"
sim_port=$(cat "$work/sim.port")

demo_settings "$(free_port)" "$sim_port" DigitTimeout=5000 Option2Transfer=8:1 >"$work/A/RoruduzuvUdivozu.ini"
# B's table lets service 7 hand calls to its scenario 1.
demo_settings "$(free_port)" "$sim_port" DigitTimeout=5000 "[ExtRedirectsIn]" "0=7|1|" >"$work/B/RoruduzuvUdivozu.ini"

started=$(date +%s)
echo "== program A: $work/A/RoruduzuvUdivozu -d"
(cd "$work/A" && exec ./RoruduzuvUdivozu -d) &
a_pid=$!
# B connects second, so that it serves the second service of the script.
for _ in $(seq 200); do grep -q "\[A\] registration" "$work/sim.record" 2>/dev/null && break; sleep 0.1; done
echo "== program B: $work/B/RoruduzuvUdivozu -d"
(cd "$work/B" && exec ./RoruduzuvUdivozu -d) &
b_pid=$!

deadline=$((started + ${DEMO_SECONDS:-60}))
echo "== waiting for the simulator's script to end (at most ${DEMO_SECONDS:-60} s)"
while [ "$(date +%s)" -lt "$deadline" ]; do
  grep -q "demo script finished\|!! FAIL" "$work/sim.record" 2>/dev/null && break
  sleep 0.2
done
for p in "$a_pid" "$b_pid"; do kill -INT "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
a_pid="" b_pid=""

for side in A B; do
  f=$(find "$work/$side/Logs" -type f -name '[0-9]*_RoruduzuvUdivozu.log' 2>/dev/null | sort | tail -n 1)
  echo
  echo "== program $side log: $f"
  [ -n "$f" ] && iconv -f CP1251 -t UTF-8 "$f" | grep -v "^.\{0,13\}\[CFGServer\]" \
    | grep -E "onDoRedirect|IVR |AutoOpenSession|AutoSessionDestroy|autoOpenSessionEx|Suspend|Resume" | tail -n 40
done
echo
echo "== central-sim record: the session messages between the services and the node's hand-over"
grep -E "session message|handed over|owner request node=1 mode=5|ownership report node=1 mode=(1|5)" "$work/sim.record" | cut -c1-220
kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
sim_pid=""
if grep -q "!! FAIL" "$work/sim.record"; then echo "== the simulator's script FAILED"; exit 1; fi
echo "== the call went from A to B"
