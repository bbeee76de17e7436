#!/usr/bin/env bash
# Builds the Debian packages (CPack), checks them with lintian (every tag
# not explained in the README fails), extracts them into a temporary folder
# and runs `vesk demo` from the extracted tree.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=${ZAVIK_CI_JOBS:-$(nproc)}

cmake -S . -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DZAVIK_WERROR=ON -DZAVIK_BUILD_TESTS=OFF -DZAVIK_BUILD_BENCHMARKS=OFF -DZAVIK_BUILD_FUZZERS=OFF >/dev/null
cmake --build "$work/build" -j "$jobs" >/dev/null
(cd "$work/build" && cpack -G DEB >/dev/null 2>&1) || { echo "packages: cpack failed"; exit 1; }
debs=("$work"/build/*.deb)
for name in libzavikcore0 libzavikcore-dev zavik-tools; do
  [ -f "$work/build/${name}_"*.deb ] || { echo "packages: no $name"; exit 1; }
done

# Tags the README explains; vesk's manual page is one only while the tree has none.
allowed='initial-upload-closes-no-bugs|maintscript-calls-ldconfig|no-manual-page \[usr/bin/(zvekd|zavik-trayd|zavik-authd|zvekfs)\]'
[ -f docs/man/vesk.1 ] || allowed+='|no-manual-page \[usr/bin/vesk\]'
report=$(lintian --tag-display-limit 0 "${debs[@]}" 2>&1 | grep -v 'running with root privileges' || true)
unexplained=$(grep -E '^[EWX]: ' <<<"$report" | grep -Ev ": ($allowed)" || true)
if [ -n "$unexplained" ]; then
  echo "packages: lintian tags not explained in the README:"
  echo "$unexplained"
  exit 1
fi

for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$work/root"; done
ldd "$work/root/usr/bin/vesk" | grep -q "$work/root/.*libzavikcore.so.0" ||
  { echo "packages: vesk does not take the extracted library"; exit 1; }
(cd "$work" && timeout 300 "$work/root/usr/bin/vesk" demo >"$work/demo.log" 2>&1) ||
  { tail -30 "$work/demo.log"; echo "packages: vesk demo failed"; exit 1; }
grep -q '^demo: PASS' "$work/demo.log"
echo "packages: PASS"
