#!/usr/bin/env bash
# Builds zavikcore.dll for x86_64 and i686 (presets win64, win32) and runs
# both Windows test sets under Wine, each in a fresh prefix of its own (the
# tests share a machine: its system folder and its service database).
# Output goes to build/ci-windows.log; the last lines are shown on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
log=build/ci-windows.log
: > "$log"
jobs=${ZAVIK_WIN_JOBS:-$(( ($(nproc) + 1) / 2 ))}

fail() {
  echo "ci-windows: $*" >&2
  tail -n 60 "$log" >&2 || true
  exit 1
}

# ---- toolchains and Wine ---------------------------------------------------
# Wine's bcrypt does AES through GnuTLS, which libwine only recommends: the
# DLL's AES fallback (CNG) needs it in both architectures.
packages=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 wine32:i386
          libgnutls30:amd64 libgnutls30:i386)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "ci-windows: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  # 32-bit Wine needs the i386 architecture; recommends would add 2 GB.
  $sudo dpkg --add-architecture i386
  $sudo apt-get update -qq >>"$log" 2>&1
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    >>"$log" 2>&1 || fail "package installation failed"
fi

# The installation may upgrade libraries that a build running beside this
# script uses: scripts/test.sh installs first, then runs the rest in parallel.
[ "${1:-}" = "--install-only" ] && exit 0

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

prefixes=()
cleanup() {
  for prefix in "${prefixes[@]}"; do
    WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
    rm -rf "$prefix" "$prefix".*.log
  done
}
trap cleanup EXIT

# A fresh prefix with one persistent server, booted in the background.
# wineboot's output goes to a file: its services would keep a pipe open for
# ever.
boot_prefix() {
  local prefix=$1
  WINEPREFIX=$prefix wineserver -p
  WINEPREFIX=$prefix timeout 600 wineboot -i >"$prefix.wineboot.log" 2>&1 || return 1
  # No display: the null window driver still gives the tests real windows.
  WINEPREFIX=$prefix wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >"$prefix.reg.log" 2>&1
}
prefix64=$(mktemp -d /tmp/zavik-wine64-XXXXXX)
prefix32=$(mktemp -d /tmp/zavik-wine32-XXXXXX)
prefixes=("$prefix64" "$prefix32")
boot_prefix "$prefix64" & boot64=$!
boot_prefix "$prefix32" & boot32=$!

# ---- both DLLs and their tests --------------------------------------------------
for preset in win64 win32; do
  cmake --preset "$preset" >>"$log" 2>&1 || fail "configuring $preset failed"
  cmake --build --preset "$preset" -j "$jobs" >>"$log" 2>&1 || fail "building $preset failed"
done
wait "$boot64" || { cat "$prefix64.wineboot.log" >>"$log"; fail "wineboot failed"; }
wait "$boot32" || { cat "$prefix32.wineboot.log" >>"$log"; fail "wineboot failed"; }

# Without wine32 a 32-bit program exits 0 and prints nothing, and every
# 32-bit test would "pass": demand a positive answer from the 32-bit side.
probe_dir=$(mktemp -d)
printf '#include <stdio.h>\nint main(void) { puts("zavik-32-bit-probe"); return 42; }\n' >"$probe_dir/probe.c"
i686-w64-mingw32-gcc-posix -static -o "$probe_dir/probe.exe" "$probe_dir/probe.c"
set +e
probe_out=$(WINEPREFIX=$prefix32 wine "$probe_dir/probe.exe" 2>/dev/null | tr -d '\r')
probe_rc=$?
set -e
rm -rf "$probe_dir"
if [ "$probe_out" != "zavik-32-bit-probe" ] || [ "$probe_rc" -ne 42 ]; then
  fail "32-bit Wine does not run 32-bit programs (output '$probe_out', exit $probe_rc): install wine32:i386"
fi

# ---- both test sets at once, one prefix each ----------------------------------
run_tests() {
  local preset=$1 prefix=$2
  WINEPREFIX=$prefix ctest --preset "$preset" >"build/ci-$preset-tests.log" 2>&1
}
run_tests win64 "$prefix64" & pid64=$!
run_tests win32 "$prefix32" & pid32=$!
status=0
wait "$pid64" || status=1
wait "$pid32" || status=1
cat build/ci-win64-tests.log build/ci-win32-tests.log >>"$log"
for preset in win64 win32; do
  tail -n 3 "build/ci-$preset-tests.log" | sed "s/^/$preset: /"
  # Everything these tests need exists here: a skip is a failure.
  if grep -q "\*\*\*Skipped\|Not Run" "build/ci-$preset-tests.log"; then
    grep "\*\*\*Skipped\|Not Run" "build/ci-$preset-tests.log" >&2
    status=1
  fi
  if ! grep -q "tests passed" "build/ci-$preset-tests.log"; then status=1; fi
done
((status == 0)) || fail "Windows tests failed (build/ci-win64-tests.log, build/ci-win32-tests.log)"
echo "ci-windows: win64 and win32 passed"
