#!/usr/bin/env bash
# The relocatable-link growth benchmark: one assembled object of N sections
# (each a function in its own .text.fK section that calls the next, so every
# one carries a relocation section too) linked with `ek -r`, and for
# comparison with a normal link.  Work that grows faster than the sections do
# shows as a ratio above 2 between the two sizes.  Run by hand, never by CI.
#
#   bench/relocatable-scale.sh [EK] [N1 N2]    defaults: build-timed/bin/ek, 50000 100000
#
# Environment: WORK (scratch directory, default build-bench-relocatable),
# REPEAT (timed runs per figure, the best is kept; default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
ek=$(realpath "${1:-build-timed/bin/ek}")
small=${2:-50000}
large=${3:-100000}
work=${WORK:-build-bench-relocatable}
repeat=${REPEAT:-3}
for tool in llvm-mc python3; do
  command -v "$tool" >/dev/null || { echo "relocatable-scale: $tool is needed" >&2; exit 1; }
done
[ -x "$ek" ] || { echo "relocatable-scale: no ek at $ek (build a release tree first, see bench/README.md)" >&2; exit 1; }
mkdir -p "$work"

# The best of REPEAT runs of a command as a whole process: "wall-seconds cpu-seconds peak-KiB".
best_of() { python3 bench/timed.py "$repeat" "$@"; }

printf "%8s %10s %10s %10s %10s %10s\n" sections "-r s" "-r cpu" "-r KiB" "link cpu" "link KiB"
declare -A r_cpu
for n in "$small" "$large"; do
  obj="$work/sections$n.o"
  if [ ! -f "$obj" ]; then
    python3 - "$n" >"$work/sections$n.s" <<'PY'
import sys
n = int(sys.argv[1])
out = [".text\n.globl _start\n_start:\n  call f0\n  nop\n  mov 1, %g1\n  ta 0x10\n"]
for k in range(n):
    out.append('.section .text.f%d,"ax",@progbits\n.globl f%d\nf%d:\n' % (k, k, k))
    out.append("  call f%d\n  nop\n" % (k + 1) if k + 1 < n else "  retl\n  nop\n")
sys.stdout.write("".join(out))
PY
    llvm-mc -triple=sparc -filetype=obj "$work/sections$n.s" -o "$obj"
  fi
  read -r rt rc rrss < <(best_of "$ek" -r -o "$work/out$n.o" "$obj")
  read -r _ lc lrss < <(best_of "$ek" -o "$work/prog$n" "$obj")
  r_cpu[$n]=$rc
  printf "%8d %10.3f %10.3f %10d %10.3f %10d\n" "$n" "$rt" "$rc" "$rrss" "$lc" "$lrss"
done
awk -v a="${r_cpu[$large]}" -v b="${r_cpu[$small]}" -v n1="$small" -v n2="$large" 'BEGIN {
  printf "cpu(-r %d) / cpu(-r %d) = %.2f (goal: at most %.1f)\n", n2, n1, (b > 0 ? a / b : 0), 2.2 * n2 / (2 * n1) }'
echo "load average: $(cut -d" " -f1-3 /proc/loadavg)"
