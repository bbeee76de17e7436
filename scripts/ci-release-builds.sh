#!/usr/bin/env bash
# The plain build a user runs, `cmake -S . -B b -DCMAKE_BUILD_TYPE=Release &&
# cmake --build b` (warnings are not errors there), with GCC and with clang:
# it must build, and CI also fails on any warning it prints.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=${ZAVIK_CI_JOBS:-$(nproc)}

for compiler in gcc:g++ clang:clang++; do
  cc=${compiler%%:*}
  cxx=${compiler##*:}
  log=$work/$cc.log
  if ! { CC=$cc CXX=$cxx cmake -S . -B "$work/$cc" -DCMAKE_BUILD_TYPE=Release &&
         cmake --build "$work/$cc" -j "$jobs"; } >"$log" 2>&1; then
    tail -40 "$log"
    echo "release builds: the plain $cc build failed"
    exit 1
  fi
  if grep -q 'warning:' "$log"; then
    grep -A6 'warning:' "$log" | head -60
    echo "release builds: the plain $cc build prints warnings"
    exit 1
  fi
done
echo "release builds: PASS"
