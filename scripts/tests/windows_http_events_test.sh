#!/usr/bin/env bash
# Plugins\HttpEvents.dll in RoruduzuvUdivozu.exe -d under Wine, against the Linux central-sim:
#   windows_http_events_test.sh <source root> <Linux build> <Windows build>
# An HTTP client on the Linux side raises the external event "Campaign", the sample IVR's Outbound
# scenario (scenario 1) calls the number the event names and hands its steps to the plugin, and
# the client collects them; a request that is no HTTP gets its error in JSON; "-t" stops the
# program, the plugin's server with it. The answers are those the Linux build's end-to-end test
# expects. Prints one "windows: HTTP plugin" line; needs $WINEPREFIX (scripts/windows-tests.sh
# makes one per test run).
set -euo pipefail
root=$1 linux=$2 win=$3
. "$root/scripts/demo-common.sh"
demo_scratch winhttp
log() { find "$work/program/Logs" -type f -name '[0-9]*_RoruduzuvUdivozu.exe.log' -exec cat {} + 2>/dev/null | iconv -f CP1251 -t UTF-8; }
fail() {
  echo "windows: HTTP plugin FAILED: $*"
  log | tail -n 40
  [ -f "$work/sim.record" ] && tail -n 20 "$work/sim.record"
  exit 1
}
export WINEDEBUG=-all
# until_true <tenths of a second> <command...>: a bounded poll.
until_true() {
  local n=$1
  shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}

cat >"$work/http-events.sim" <<'SIM'
set ownid 7
set service 3
set fragment 200ms
channel 3 type=ПА dir=двунапр name="Тел 3"
channel 4 type=ПА dir=двунапр name="Тел 4"
outcome 3 answer
expect register within 60 s
expect msg 11 within 20 s
note the service is registered and has the channel list
expect request contains 5551234 within 30 s
note cmStoreNumber on the granted node
expect prefix 08 06 03 00 00 00 within 10 s
expect free 3 within 10 s
note http events script finished
SIM
"$linux/dist/tools/central-sim" -p 0 --port-file "$work/sim.port" --linger -r "$work/sim.record" \
  -s "$work/http-events.sim" >"$work/sim.out" 2>&1 &
sim_pid=$!
wait_for_sim "$work"

cp -r "$win/dist" "$work/program"
cfg_port=$(free_port) sim_port=$(cat "$work/sim.port")
# The record of the external event "Campaign" for scenario 1, as the settings file keeps it.
campaign=$(python3 -c 'import struct; n = b"Campaign"; print((struct.pack("<I", 69) + n.ljust(61, b"\0") + struct.pack("<i", 1)).hex().upper())')
demo_settings "$cfg_port" "$sim_port" AnnouncePhrase=5 ReportPlugin=HttpEvents CallTimeout=1500 \
  "[ExternalEvents]" "0=$campaign" | sed 's/^Name=IVR.so|Greeting$/Name=IVR.dll|Outbound/' >"$work/program/RoruduzuvUdivozu.ini"
printf '%s\r\n' "[General]" "ActivePlugins=HttpEvents.dll" >"$work/program/RoruduzuvUdivozu.Plugins.ini"
# A port file from an earlier run: the plugin replaces it once it listens. (Wine's Z: is the root.)
stale=$(free_port)
echo "$stale" >"$work/http.port"
printf '%s\r\n' "[HTTP]" "Port=0" "PortFile=Z:${work//\//\\}\\http.port" >"$work/program/Plugins/HttpEvents.ini"
(cd "$work/program" && exec timeout -k 5 150 wine RoruduzuvUdivozu.exe -d >"$work/prog.out" 2>&1) &
prog_pid=$!

running() { kill -0 "$prog_pid" 2>/dev/null; }
port_written() { port=$(cat "$work/http.port" 2>/dev/null); [ -n "$port" ] && [ "$port" != "$stale" ]; }
until_true 600 port_written || fail "the plugin wrote no port"
registered() { grep -q "== note: the service is registered" "$work/sim.record" 2>/dev/null; }
until_true 600 registered || fail "the service did not register"
url="http://127.0.0.1:$port"

# <curl arguments> <expected body and, on its last line, the status>
while IFS='|' read -r args expected; do
  got=$(curl -s -m 10 -w '\n%{http_code}' $args 2>&1) || true
  [ "$got" = "$(printf '%b' "$expected")" ] || fail "curl $args: \"$got\", expected \"$expected\""
done <<EOF
-X POST -d Number=5551234 $url/events/Campaign|{"event":"Campaign","result":0}\n200
-X POST -d Number=1 $url/events/Nothing|{"event":"Nothing","result":-5}\n404
EOF
# A request line that is no request: its error in JSON like every answer.
garbage=$(timeout 20 python3 - "$port" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"NOT A REQUEST\r\nHost: t\r\n\r\n")
data = b""
while True:
    head, sep, body = data.partition(b"\r\n\r\n")
    length = [int(l.split(b":")[1]) for l in head.lower().split(b"\r\n") if l.startswith(b"content-length:")]
    if sep and length and len(body) >= length[0]:
        break
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
# The first answer only: the server answers each further line of the garbage too.
print(head.split(b"\r\n")[0].decode(), body[:length[0]].decode() if length else body.decode(), sep="|")
PY
) || true
[ "$garbage" = 'HTTP/1.1 400 Bad Request|{"error":"bad request"}' ] || fail "a garbage request: \"$garbage\""

finished() { grep -q "http events script finished\|!! FAIL" "$work/sim.record" 2>/dev/null || ! running; }
until_true 600 finished
grep -q "!! FAIL" "$work/sim.record" && fail "the simulator's script failed"
grep -q "http events script finished" "$work/sim.record" || fail "the simulator's script did not end"
destroyed() { log | grep -qF "[Ses=1] AutoSessionDestroy()->OK"; }
until_true 100 destroyed || fail "the outbound session did not end"
# Every step the scenario logged reached the plugin, and the client collects them once.
messages=$(curl -s -m 10 -w '\n%{http_code}' "$url/sessions/1/messages") || true
expected='{"session":1,"messages":["calling \"5551234\"","node 3 granted","node 3 taken, dialling","no answer within 1500 ms"]}'
[ "$messages" = "$expected"$'\n200' ] || fail "the session's messages: \"$messages\""

# "-t" from the same folder stops the program; the plugin's server ends with it.
(cd "$work/program" && timeout -k 5 60 wine RoruduzuvUdivozu.exe -t >"$work/stop.out" 2>&1) || true
grep -q "Terminate event sent successfully" "$work/stop.out" || { cat "$work/stop.out"; fail "-t did not find the program"; }
until_true 300 eval '! running' || fail "the program did not stop after -t"
wait "$prog_pid" || fail "the program ended with status $?"
prog_pid=""
curl -s -m 5 "$url/sessions/1/messages" >/dev/null && fail "the plugin still answers after the stop"
echo "windows: HTTP plugin: ok (event, messages and the error answer in JSON, port $port)"
