#!/usr/bin/env bash
# Installs a library-only build into a temporary prefix, moves the prefix
# (the CMake and pkg-config files must not depend on where it was installed),
# checks the installed library for test hooks, then builds and runs two
# consumers: one through find_package, one through pkg-config. The build is
# the library alone, with every optional package hidden from CMake: it needs
# only a compiler, CMake and libcrypto.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=${ZAVIK_CI_JOBS:-$(nproc)}

# pkg-config sees no module at all (libinih is one).
mkdir "$work/no-pc-modules"
PKG_CONFIG_LIBDIR=$work/no-pc-modules PKG_CONFIG_PATH= \
  cmake --no-warn-unused-cli -S . -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAVIK_WERROR=ON \
  -DZAVIK_BUILD_TOOLS=OFF -DZAVIK_BUILD_TESTS=OFF -DZAVIK_BUILD_BENCHMARKS=OFF -DZAVIK_BUILD_FUZZERS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
cmake --build "$work/build" -j "$jobs" >/dev/null
cmake --install "$work/build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/prefix"
prefix=$work/prefix

lib=$(find "$prefix" -name 'libzavikcore.so.*.*' -type f)
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[ "$soname" = libzavikcore.so.0 ] || { echo "install: soname is '$soname'"; exit 1; }
[ -f "$prefix/include/vesk.h" ] || { echo "install: no header"; exit 1; }
cmake -DLIB="$lib" -DEXPECT=absent -P tests/exports/check_test_hooks.cmake

cmake -S tests/install/find_package -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer-cmake" >/dev/null
"$work/consumer-cmake/consumer"

libdir=$(dirname "$lib")
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --variable=libdir zavikcore)" -ef "$libdir" ] || { echo "install: pkg-config libdir is wrong"; exit 1; }
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/consumer-pc" tests/install/consumer.c \
  $(pkg-config --cflags --libs zavikcore) -Wl,-rpath,"$(pkg-config --variable=libdir zavikcore)"
"$work/consumer-pc"
echo "install-consume: PASS"
