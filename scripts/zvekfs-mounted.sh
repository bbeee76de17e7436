#!/usr/bin/env bash
# Runs the file-system driver's mounted tests where mounting is possible and
# fails when they would be skipped there: as root with /dev/fuse present,
# a skip means the driver went untested.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ]; then
  echo "zvekfs-mounted: not root or no /dev/fuse; the mounted tests skip here"
  exit 0
fi
ZVEKFS_REQUIRE_MOUNT=1 ctest --preset "$preset" -R '^zvekfs\.ZvekfsMount\.' -j "$(nproc)"
