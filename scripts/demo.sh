#!/usr/bin/env bash
# Builds what the demo needs (release: the library, vesk and the reference
# daemons; no tests, no benchmarks) and runs the main job on the development
# stack: encrypt a document tree, inspect it, check access, make an
# authorization file, decrypt, verify byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target vesk zvekd zavik-trayd zavik-authd
exec build/release/tools/vesk/vesk demo "$@"
