#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer (preset dev)
# and runs every test, including the fuzz corpus replays.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
JOBS="$(nproc)" scripts/check-mingw-syntax.sh
scripts/ci-windows.sh --install-only
scripts/ci-windows.sh & windows=$!  # both DLLs and their tests under Wine, beside the Linux build
cmake --preset dev
cmake --build --preset dev -j "$(nproc)"
ctest --preset dev -j "$(nproc)"
scripts/check-root-skips.sh
scripts/check-thread-skips.sh
scripts/zvekfs-mounted.sh
scripts/ci-release-builds.sh
scripts/ci-install-consume.sh
scripts/ci-packages.sh
scripts/check-format.sh
scripts/clang-tidy.sh
wait "$windows"
