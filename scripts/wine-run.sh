#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest: quiet, in the prefix the test run made for itself
# ($WINEPREFIX, set by scripts/windows-tests.sh), bounded in time.
set -euo pipefail
export WINEDEBUG=${WINEDEBUG:--all}
exec timeout -k 10 "${WINE_RUN_SECONDS:-280}" wine "$@"
