#!/usr/bin/env bash
# Builds ek (release, in build/) and runs its main job on the example in
# examples/.  build/ belongs to this command: it sets every cache option, so
# that running it before or after scripts/test.sh gives the same build.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(cmake ninja-build g++ zlib1g-dev clang llvm qemu-user)
missing=()
for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
cmake -S . -B build -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
      -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DEK_SANITIZE=OFF -DEK_FUZZ=OFF -DEK_TESTS=OFF -DEK_BENCH=OFF \
      -DEK_WERROR=OFF -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
ninja -C build ek
bash scripts/link-example.sh build/bin/ek build/example
