#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  libinih-dev         # settings reader of the reference driver
  libssl-dev          # AES fallback where the CPU lacks AES-NI; cross-checks in tests
  libgtest-dev libgmock-dev
  libbenchmark-dev
  libcli11-dev        # vesk argument parsing
  nlohmann-json3-dev  # vesk --json output
  clang lld           # second compiler, libFuzzer targets
  binutils            # nm for the exported-symbols test
  dpkg-dev file lintian  # Debian packages: dpkg-shlibdeps, CPack's file types, checks
  clang-format clang-tidy  # format check of new files, static analysis of the library
  fuse3 libfuse3-dev  # the Linux driver zvekfs (FUSE low-level API, fusermount3)
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix  # Windows builds, portability check
  zsh                 # syntax check of the vesk completion for zsh
  time                # peak memory of whole runs in bench/run_all.sh
)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
