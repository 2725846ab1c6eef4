#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for the given seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-15}
BUILD_TARGET=varn_fuzz_targets BUILD_DIR="$root/build-fuzz" "$root/scripts/build.sh" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVARN_FUZZ=ON -DVARN_TESTS=OFF -DVARN_BENCH=OFF
shopt -s nullglob
for target in "$root"/build-fuzz/fuzz/*; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$root/build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  echo "fuzz: $name for ${seconds}s"
  log="$root/build-fuzz/$name.log"
  # Crash files go into the build folder, never into the caller's current folder.
  artifacts="$root/build-fuzz/artifacts/$name"
  mkdir -p "$artifacts"
  if "$target" -max_total_time="$seconds" -max_len=70000 -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}" \
      >"$log" 2>&1; then
    grep -E '^Done ' "$log" | tail -n 1
  else
    tail -n 40 "$log"
    echo "fuzz: $name FAILED"
    exit 1
  fi
done
