#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts the simulated central server with a small
# channel set, then runs the program in application mode (-d) against it from a copy of build/dist/ in build/demo/program/, shows the
# registration and the channel loading in its log and the simulator's decoded record, and stops both.
# DEMO_SECONDS (default 20) bounds how long the program runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
BUILD_DIR="$build" "$root/scripts/build.sh"
work="$build/demo"
dist="$work/program"   # a copy of build/dist, so its settings and logs stay out of the build
rm -rf "$work" && mkdir -p "$work" && cp -r "$build/dist" "$dist"

sim_pid="" prog_pid=""
cleanup() {
  [ -n "$prog_pid" ] && kill -INT "$prog_pid" 2>/dev/null && wait "$prog_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
}
trap cleanup EXIT

# Free TCP ports chosen by the system, so the demo never collides with a running instance.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

echo "== starting central-sim with $root/tools/central-sim/examples/small-channel-set.sim"
"$dist/tools/central-sim" -p 0 --port-file "$work/sim.port" --linger -r "$work/sim.record" \
  -s "$root/tools/central-sim/examples/small-channel-set.sim" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/sim.port" ] && break; sleep 0.1; done
[ -s "$work/sim.port" ] || { echo "central-sim did not start"; cat "$work/sim.out"; exit 1; }
sim_port=$(cat "$work/sim.port")

cfg_port=$(free_port)
cat >"$dist/RoruduzuvUdivozu.ini" <<INI
[Common]
LogLevel=255
ConfigIPPort=$cfg_port
[Server]
Name=127.0.0.1:$sim_port
INI
echo "== program: $dist/RoruduzuvUdivozu -d (server 127.0.0.1:$sim_port, configuration port $cfg_port)"
started=$(date +%s)
(cd "$dist" && exec ./RoruduzuvUdivozu -d) &
prog_pid=$!

log() { find "$dist/Logs" -type f -name '*_RoruduzuvUdivozu.log' -newermt "@$((started - 1))" 2>/dev/null | sort | tail -n 1; }
deadline=$((started + ${DEMO_SECONDS:-20}))
while [ "$(date +%s)" -lt "$deadline" ]; do
  f=$(log)
  [ -n "$f" ] && grep -q "Loading channels...OK" "$f" && break
  sleep 0.2
done
sleep 1
kill -INT "$prog_pid" 2>/dev/null || true
wait "$prog_pid" 2>/dev/null || true
prog_pid=""

f=$(log)
echo
echo "== program log: $f (this run)"
[ -n "$f" ] && awk -v t="$(date -d "@$started" +%H:%M:%S)" 'substr($0,1,8) >= t || substr($0,1,1) !~ /[0-9]/' "$f" \
  | iconv -f CP1251 -t UTF-8 | tail -n 40
echo
echo "== central-sim record: $work/sim.record"
head -n 60 "$work/sim.record" | cut -c1-160
