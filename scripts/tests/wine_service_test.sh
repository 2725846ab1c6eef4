#!/usr/bin/env bash
# The Windows program as a service under Wine's service manager, in a Wine prefix of its own:
# -i installs it (its definition, description and, once it runs, its event-log source read back
# from the registry), installing again replaces it, -I starts it and it registers with central-sim,
# "net stop" stops it cleanly, -u removes it, -u of a missing instance gives error 1060.
#   scripts/tests/wine_service_test.sh WINDOWS_DIST LINUX_DIST
# Ends with 0 and a "SKIP" line when Wine itself cannot start here.
set -euo pipefail
win_dist=$(cd "$1" && pwd)
sim="$(cd "$2" && pwd)/tools/central-sim"
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/demo-common.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/varn-wine-service-$$-XXXXXX")
export WINEPREFIX="$work/prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  timeout 30 wineserver -k 2>/dev/null || true
  timeout 30 wineserver -w 2>/dev/null || true
  [ -n "${KEEP_WINE_TEST:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "wine service test: FAIL: $*"
  for log in "$work"/*/Logs/*/[0-9][0-9]_RoruduzuvUdivozu.exe.log; do
    [ -f "$log" ] && { echo "== $log"; tail -n 40 "$log" | iconv -f CP1251 -t UTF-8; }
  done
  exit 1
}
# Every Wine command is bounded; its output with Windows line ends made plain. What it printed is
# what counts, not its exit status.
w() { timeout "${WINE_STEP_SECONDS:-120}" wine "$@" 2>&1 | tr -d '\r' || true; }
# program <args...>: runs the program of the second copy; its output in $out, its exit code in $rc.
# The console lines end with CR LF exactly as the program writes them (no text-mode CR added).
program() {
  if timeout "${WINE_STEP_SECONDS:-120}" wine "$second" "$@" >"$work/out" 2>"$work/err"; then rc=0; else rc=$?; fi
  out=$(tr -d '\r' <"$work/out")
  if grep -q $'\r\r' "$work/out"; then fail "$1: a doubled CR in the console output: $(od -c "$work/out" | head -n 3)"; fi
}
expect_in() {  # <text> <what> <output>
  grep -qF -- "$1" <<<"$3" || fail "$2: expected \"$1\" in:"$'\n'"$3"
}
# poll <seconds> <command...>: runs the command every 0.2 s until it succeeds.
poll() {
  local until=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.2
  done
}

if ! timeout 180 wineboot -i >"$work/wineboot.log" 2>&1; then
  echo "wine service test: SKIP: Wine cannot start here ($(tail -n 1 "$work/wineboot.log"))"
  exit 0
fi
# Then one Wine session for the whole run: a new one would start the installed service by itself (it
# is an automatic-start service) between two steps. (Made persistent only once the prefix is made:
# a server that waits while the prefix is made gets two service managers.)
timeout 30 wineserver -k 2>/dev/null || true
timeout 30 wineserver -w 2>/dev/null || true
wineserver -p

# Two copies of the program folder, the second with a blank in its path (the service's command
# line must quote it).
name=VARNRoruduzuvUdivozu1
key="HKLM\\SYSTEM\\CurrentControlSet\\Services\\$name"
sim_port_file="$work/sim.port"
"$sim" --port 0 --port-file "$sim_port_file" --record "$work/sim.record" --linger \
  -s "$root/tools/central-sim/examples/small-channel-set.sim" >"$work/sim.out" 2>&1 &
sim_pid=$!
poll 10 test -s "$sim_port_file" || fail "central-sim did not start: $(cat "$work/sim.out")"
for copy in first "second copy"; do
  cp -r "$win_dist" "$work/$copy"
  demo_settings "$(free_port)" "$(cat "$sim_port_file")" | sed -e '/^\[Scenario/,$d' >"$work/$copy/RoruduzuvUdivozu.ini"
done
first="$work/first/RoruduzuvUdivozu.exe"
second="$work/second copy/RoruduzuvUdivozu.exe"
second_w=$(timeout 30 winepath -w "$second" | tr -d '\r')

out=$(w "$first" -i 1)
expect_in "Service installed successfully [instance number 1]" "-i 1" "$out"
expect_in "first" "the first installation's program" "$(w reg query "$key" /v ImagePath)"

# Installed again from the other folder: removed and created anew, so it runs that program now.
program -i 1
expect_in "Service installed successfully [instance number 1]" "-i 1 again" "$out"
config=$(w reg query "$key")
for line in "Type    REG_DWORD    0x10" "Start    REG_DWORD    0x2" "ErrorControl    REG_DWORD    0x1" \
            "SZ    \"$second_w\" -s 1" \
            "DisplayName    REG_SZ    VARN Roruduzuv Udivozu [instance number 1]" \
            "ObjectName    REG_SZ    LocalSystem" "Description    REG_SZ    VARN Roruduzuv Udivozu."; do
  expect_in "$line" "the service's definition" "$config"
done

out=$(w "$second" -I 1)
expect_in "Service installed successfully [instance number 1]" "-I 1" "$out"
grep -q "Error starting service" <<<"$out" && fail "-I 1 did not start it: $out"
# The state number sc reports (1 stopped, 4 running); sed reads all of it, so Wine never meets a
# closed pipe.
state() { w sc query "$name" | sed -n 's/^ *STATE *: *\([0-9]*\).*/\1/p'; }
running() { [ "$(state)" = 4 ]; }
poll 60 running || fail "the service is not running: $(w sc query "$name")"
# What the service reported last: running, check-point 0, wait hint 10000 ms.
status=$(w sc query "$name")
expect_in "CHECKPOINT         : 0x0" "the running report" "$status"
expect_in "WAIT_HINT          : 0x2710" "the running report" "$status"
registered() { grep -q "note: the service is registered" "$work/sim.record" 2>/dev/null; }
poll 60 registered || fail "the service did not register with central-sim: $(tail -n 20 "$work/sim.record")"
grep -q "!! FAIL" "$work/sim.record" && fail "central-sim's script: $(grep "!! FAIL" "$work/sim.record")"

source_key="HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VARNRoruduzuvUdivozu"
events=$(w reg query "$source_key")
expect_in "TypesSupported    REG_DWORD    0x7" "the event-log source" "$events"
expect_in "EventMessageFile    REG_EXPAND_SZ    $second_w" "the event-log source" "$events"

w net stop "$name" >"$work/net-stop.out"
stopped() { [ "$(state)" = 1 ]; }
poll 60 stopped || fail "net stop did not stop it: $(cat "$work/net-stop.out")"
status=$(w sc query "$name")
expect_in "WIN32_EXIT_CODE    : 0  (0x0)" "the stopped report" "$status"
expect_in "WAIT_HINT          : 0x0" "the stopped report" "$status"
log=$(cat "$work/second copy"/Logs/*/[0-9][0-9]_RoruduzuvUdivozu.exe.log | iconv -f CP1251 -t UTF-8)
expect_in "[Service] Received signal from system: STOP" "the service's log" "$log"
expect_in "[Service] Service stopped. Have a nice day!" "the service's log" "$log"

program -u 1
expect_in "Service uninstalled successfully [instance number 1]" "-u 1" "$out"
gone() { [[ $(w reg query "$key") != *ImagePath* ]]; }
poll 30 gone || fail "the service's key stays after -u 1"

program -u 5
grep -qE "Error uninstalling service \[instance number 5\]: 1060, .+" <<<"$out" || fail "-u 5: $out"
[ "$rc" = 0 ] || fail "-u 5 ended with $rc"

# Started from a console, not by the service manager.
program -s 1
[ "$rc" = 0 ] || fail "-s 1 from a console ended with $rc"
expect_in "[Service] Service not installed." "-s from a console" \
  "$(cat "$work/second copy"/Logs/*/[0-9][0-9]_RoruduzuvUdivozu.exe.log | iconv -f CP1251 -t UTF-8)"
echo "wine service test: OK (install, reinstall, start, registration, stop, removal, 1060, -s from a console)"
