#!/usr/bin/env bash
# The main job: installs what is missing, builds, then runs the program in application mode (-d)
# from build/dist/ and shows its hourly log. Extra arguments go to the program after -d.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
BUILD_DIR="$build" "$root/scripts/build.sh"
dist="$build/dist"
cd "$dist"
status=0
./RoruduzuvUdivozu -d "$@" || status=$?
echo
echo "== log folder: $dist/Logs"
if [ -d Logs ]; then
  latest=$(find Logs -type f -name '*_RoruduzuvUdivozu.log' | sort | tail -n 1)
  find Logs -type f | sort
  if [ -n "$latest" ]; then
    echo "== $latest (last lines)"
    tail -n 20 "$latest"
  fi
else
  echo "(no log written)"
fi
exit "$status"
