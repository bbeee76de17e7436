#!/usr/bin/env bash
# Compiles every library source that a Windows build shares with Linux with
# both mingw-w64 compilers (syntax only, warnings as errors), with and without
# the test hooks, so that the shared code stays portable before and
# after the Windows backend builds it. The POSIX backend and the OpenSSL AES
# fallback are POSIX-only and left out.
# Usage: scripts/check-mingw-syntax.sh [file.cpp ...]   (default: all of src/)
set -euo pipefail
cd "$(dirname "$0")/.."

compilers=(x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix)
for cc in "${compilers[@]}"; do
  command -v "$cc" >/dev/null || { echo "missing compiler: $cc" >&2; exit 1; }
done

if (($#)); then
  files=("$@")
else
  mapfile -t files < <(find src -name '*.cpp' -not -path 'src/platform/posix/*' \
                         -not -path 'src/crypto/aes_ecb_openssl.cpp' | sort)
fi

jobs=()
for cc in "${compilers[@]}"; do
  for defines in "-DZAVIKCORE_BUILDING -DZAVIK_TEST_HOOKS" "-DZAVIKCORE_BUILDING"; do
    for f in "${files[@]}"; do
      jobs+=("$cc $defines $f")
    done
  done
done

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\n' "${jobs[@]}" |
  xargs -P "${JOBS:-6}" -L 1 sh -c \
    'out=$("$0" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -Iinclude -Isrc "$@" 2>&1) ||
     { printf "FAIL: %s %s\n%s\n" "$0" "$*" "$out"; exit 1; }' >"$log" || status=1
if ((status)); then
  cat "$log"
  echo "mingw syntax check: FAILED" >&2
  exit 1
fi
echo "mingw syntax check: ${#files[@]} files x ${#compilers[@]} compilers x 2 configurations passed"
