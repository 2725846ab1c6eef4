#!/usr/bin/env bash
# The test command: installs what is missing, builds, runs every test, then each fuzz target briefly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
ctest --test-dir "$root/build" --output-on-failure -j"$(nproc)" --timeout 300
"$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-15}"
