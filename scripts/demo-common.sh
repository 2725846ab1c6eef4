# What the demo scripts share, sourced by them: free ports, the settings file of a program that
# runs the sample IVR as scenario 1 against the simulator, the wait for the simulator's port and a
# scratch folder removed at exit with the processes the run started.

# A free TCP port chosen by the system, so that a demo never collides with a running instance.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# demo_settings CONFIG_PORT SIM_PORT [LINE...]: the settings file on standard output, the further
# lines after those of scenario 1 (its own keys, then any further sections).
demo_settings() {
  local cfg_port=$1 sim_port=$2
  shift 2
  printf '%s\n' "[Common]" "LogLevel=255" "ConfigIPPort=$cfg_port" "[Server]" "Name=127.0.0.1:$sim_port" \
    "[Scenario.1]" "Name=IVR.so|Greeting" "GreetingPhrase=1,1,1" "Option1Phrase=2" "InvalidPhrase=3" \
    "TimeoutPhrase=4" "$@"
}

# wait_for_sim WORK: waits up to 10 s for the port file of the simulator started with
# --port-file WORK/sim.port; when it does not come, shows WORK/sim.out and ends the demo.
wait_for_sim() {
  for _ in $(seq 100); do [ -s "$1/sim.port" ] && break; sleep 0.1; done
  [ -s "$1/sim.port" ] || { echo "central-sim did not start"; cat "$1/sim.out"; exit 1; }
}

# demo_scratch NAME: a scratch folder of this run's own in $work, removed at exit together with the
# program and the simulator whose process ids the caller keeps in $prog_pid and $sim_pid.
demo_scratch() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/varn-$1-$$.XXXXXX")
  prog_pid="" sim_pid=""
  trap demo_cleanup EXIT
}
demo_cleanup() {
  [ -n "$prog_pid" ] && kill "$prog_pid" 2>/dev/null && wait "$prog_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
