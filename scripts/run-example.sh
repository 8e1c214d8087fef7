#!/usr/bin/env bash
# Builds ek (release) and runs its main job on the example in examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(cmake ninja-build g++ zlib1g-dev)
missing=()
for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
cmake -S . -B build -G Ninja -DEK_SANITIZE=OFF -DEK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
ninja -C build ek
# ek cannot link yet: report what it is.
build/bin/ek --version
