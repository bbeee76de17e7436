#!/usr/bin/env bash
# Tests that need root skip without it, saying "needs root". In a run as
# root such a skip means a test silently did not run: it fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
log=build/dev/Testing/Temporary/LastTest.log
[ "$(id -u)" = 0 ] || exit 0
if grep -q 'needs root' "$log"; then
    echo "check-root-skips: a test that needs root skipped in a root run:" >&2
    grep -n 'needs root' "$log" >&2
    exit 1
fi
