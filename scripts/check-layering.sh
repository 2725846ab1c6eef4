#!/usr/bin/env bash
# Fails when an include goes against the layering: usage check-layering.sh <source root> <folder>...
# with the service's folders lowest first (VARN_LAYERS of the top-level CMakeLists.txt). A folder
# includes only itself and the folders before it; libs/, samples/ and tools/ include only
# platform/, sdk/, libs/ and themselves, but their tests (which run them against the service's
# parts), bench/ and fuzz/ may include anything, and nothing includes bench/ or fuzz/.
set -euo pipefail
root=$1
shift
cd "$root"
folders=("$@" libs samples tools bench fuzz)
existing=()
for f in "${folders[@]}"; do [ -d "$f" ] && existing+=("$f"); done
{ grep -rHnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[A-Za-z0-9_.-]+/' \
    --include='*.c' --include='*.cpp' --include='*.h' --include='*.hpp' "${existing[@]}" || true; } |
  awk -v layers="$*" '
    BEGIN {
        n = split(layers, order, " ")
        for (i = 1; i <= n; ++i) rank[order[i]] = i
        split("platform sdk libs", outside, " ")
        for (i in outside) base[outside[i]] = 1
        harness["bench"] = harness["fuzz"] = 1
        own["libs"] = own["samples"] = own["tools"] = 1
    }
    {
        file = $0; sub(/:.*/, "", file)
        from = file; sub(/\/.*/, "", from)
        to = $0; sub(/^[^"]*"/, "", to); sub(/\/.*/, "", to)
        if (to == from || !(to in rank || to in own || to in harness)) next
        ok = 0
        if (from in harness || (from in own && file ~ /\/tests\//)) ok = !(to in harness) || to == from
        else if (from in own) ok = (to in base)
        else if (to in rank) ok = rank[to] < rank[from]
        else ok = (to in base)
        if (!ok) { line = $0; sub(/:[^:]*$/, "", line); print line ": " from "/ includes " to "/"; bad = 1 }
    }
    END { exit bad }' || { echo "check-layering: includes against the layering (lowest first: $*)"; exit 1; }
