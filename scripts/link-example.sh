#!/usr/bin/env bash
# Assembles and compiles the example in examples/ for SPARC, links it with the
# ek given as $1 into $2/hello, and runs it under qemu-sparc.
# Used by the README's main command and by the test script's release stage.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 2 ] || { echo "usage: link-example.sh EK OUTDIR" >&2; exit 2; }
ek=$1 out=$2
for tool in clang llvm-mc qemu-sparc; do
  command -v "$tool" >/dev/null || { echo "link-example: $tool is needed (packages clang, llvm, qemu-user)" >&2; exit 1; }
done
mkdir -p "$out"
llvm-mc -triple=sparc -filetype=obj examples/crt0.s -o "$out/crt0.o"
clang --target=sparc-unknown-linux-gnu -fintegrated-as -fno-pic -O2 -c examples/hello.c -o "$out/hello.o"
"$ek" -o "$out/hello" "$out/crt0.o" "$out/hello.o"
qemu-sparc "$out/hello"
