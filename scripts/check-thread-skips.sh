#!/usr/bin/env bash
# The file engine's threaded tests skip on a machine of one hardware thread.
# On a machine with more, such a skip means they silently did not run.
set -euo pipefail
cd "$(dirname "$0")/.."
log=build/dev/Testing/Temporary/LastTest.log
(( $(nproc) > 1 )) || exit 0
if grep -q 'one hardware thread' "$log"; then
    echo "check-thread-skips: a threaded test skipped on a machine of $(nproc) CPUs:" >&2
    grep -n 'one hardware thread' "$log" >&2
    exit 1
fi
