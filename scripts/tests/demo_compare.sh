#!/usr/bin/env bash
# Compares two runs of scripts/tests/demo_calls_test.sh (say the Linux program's and the Windows
# one's): the program log lines and the simulator's records must be the same once times, ports,
# folders, path separators, line ends, the library suffix and the program's file name are made
# uniform (scripts/tests/demo_normalise.py). Shows the differences and fails when there are any.
#   demo_compare.sh <out A> <out B> [--name FROM=TO]...   (--name renames in B's lines)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
a=$1 b=$2
shift 2
normalised() {  # <out> <log|record> <file> [extra arguments]
  local args=() folder ports port
  folder=$(sed -n 's/^folder=//p' "$1/run.env")
  ports=$(sed -n 's/^ports=//p' "$1/run.env")
  args+=(--folder "$folder")
  for port in $ports; do args+=(--port "$port"); done
  python3 "$here/demo_normalise.py" "$2" "$1/$3" "${args[@]}" "${@:4}"
}
status=0
for part in "log log" "record sim.record"; do
  set -- $part "$@"
  kind=$1 file=$2
  shift 2
  if ! diff -u --label "$(basename "$a")/$file" --label "$(basename "$b")/$file" \
       <(normalised "$a" "$kind" "$file") <(normalised "$b" "$kind" "$file" "$@"); then
    status=1
  fi
done
exit $status
