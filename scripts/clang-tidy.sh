#!/usr/bin/env bash
# clang-tidy (.clang-tidy: bugprone, performance, cert) over the library
# sources. Any finding fails. Arguments: files to check instead of all of src/.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=${ZAVIK_CI_JOBS:-$(nproc)}

# Only the compile commands are needed: configure the library alone with clang.
CC=clang CXX=clang++ cmake -S . -B "$work" -DZAVIK_BUILD_TOOLS=OFF -DZAVIK_BUILD_TESTS=OFF \
  -DZAVIK_BUILD_BENCHMARKS=OFF -DZAVIK_BUILD_FUZZERS=OFF >/dev/null
if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'src/*.cpp' 2>/dev/null || find src -name '*.cpp')
  # Only the backend this build compiles has compile commands.
  mapfile -t files < <(printf '%s\n' "${files[@]}" | grep -v '/platform/win32/')
fi
if ! printf '%s\n' "${files[@]}" |
     xargs -P "$jobs" -n 4 clang-tidy -p "$work" --quiet >"$work/tidy.log" 2>"$work/tidy.err"; then
  grep -E 'error:|warning:' -A3 "$work/tidy.log" | head -80
  echo "clang-tidy: findings in the library sources"
  exit 1
fi
echo "clang-tidy: PASS (${#files[@]} files)"
