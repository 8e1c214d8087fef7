#!/usr/bin/env bash
# Installs what the tests need, builds ek with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the fuzz targets briefly and then the whole
# test suite.  Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ zlib1g-dev libgtest-dev libgmock-dev clang llvm
          libclang-rt-14-dev qemu-user python3-pyelftools ccache)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Fuzz targets, built with clang and libFuzzer, each run for a fixed short time.
cmake -S . -B build-fuzz -G Ninja -DEK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
ninja -C build-fuzz
ctest --test-dir build-fuzz -j "$jobs" --output-on-failure

# The sanitizer build and the whole suite.
cmake -S . -B build -G Ninja -DEK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
ninja -C build
ctest --test-dir build -j "$jobs" --output-on-failure
