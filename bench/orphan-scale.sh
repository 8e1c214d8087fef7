#!/usr/bin/env bash
# The orphan placement benchmark: one assembled object of N one-byte
# read-only sections, each of its own name (.d0, .d1, ...), linked under a
# script whose only rule takes .text, so that every one of them is an orphan
# that gets an output section of its own; and, as the control, the same
# object under a script with one *(.d*) rule, which places no orphan.
# Prints the best wall and processor time and peak RSS of both links for each
# N, and the growth of the orphan link's processor time from each size to the
# next (above the growth of N is worse than linear).  Run by hand, never by CI.
#
#   bench/orphan-scale.sh [EK] [N...]    defaults: build-timed/bin/ek, 10000 20000 40000 100000
#
# Environment: WORK (scratch directory, default build-bench-orphans), REPEAT
# (timed runs per figure, the best is kept; default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
ek=$(realpath "${1:-build-timed/bin/ek}")
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10000 20000 40000 100000)
work=${WORK:-build-bench-orphans}
repeat=${REPEAT:-3}
for tool in llvm-mc python3; do
  command -v "$tool" >/dev/null || { echo "orphan-scale: $tool is needed" >&2; exit 1; }
done
[ -x "$ek" ] || { echo "orphan-scale: no ek at $ek (build a release tree first, see bench/README.md)" >&2; exit 1; }
mkdir -p "$work"
cat > "$work/orphans.ld" <<'LD'
SECTIONS
{
  . = 0x10000;
  .text : { *(.text) }
}
LD
cat > "$work/ruled.ld" <<'LD'
SECTIONS
{
  . = 0x10000;
  .text : { *(.text) }
  .data : { *(.d*) }
}
LD

# The best of REPEAT runs of a command as a whole process: "wall-seconds cpu-seconds peak-KiB".
best_of() { python3 bench/timed.py "$repeat" "$@"; }

printf "%8s %10s %10s %10s %12s %12s\n" sections "orphans s" "cpu" "RSS KiB" "one rule s" "cpu"
declare -A cpu
for n in "${sizes[@]}"; do
  dir="$work/n$n"
  mkdir -p "$dir"
  if [ ! -f "$dir/sections.o" ]; then
    python3 - "$n" "$dir" <<'PY'
import sys
n, out = int(sys.argv[1]), sys.argv[2]
asm = [".text\n.globl _start\n_start:\n  mov 1, %g1\n  ta 0x10\n"]
for k in range(n):
    asm.append('.section .d%d,"a",@progbits\n.byte %d\n' % (k, k & 0xff))
open(out + "/sections.s", "w").write("".join(asm))
PY
    llvm-mc -triple=sparc -filetype=obj "$dir/sections.s" -o "$dir/sections.o"
  fi
  read -r t c rss < <(best_of "$ek" -T "$work/orphans.ld" -o "$dir/prog" "$dir/sections.o")
  read -r rt rc _ < <(best_of "$ek" -T "$work/ruled.ld" -o "$dir/ruled" "$dir/sections.o")
  cpu[$n]=$c
  printf "%8d %10.3f %10.3f %10d %12.3f %12.3f\n" "$n" "$t" "$c" "$rss" "$rt" "$rc"
done
for ((i = 1; i < ${#sizes[@]}; i++)); do
  awk -v a="${cpu[${sizes[$i]}]}" -v b="${cpu[${sizes[$((i - 1))]}]}" -v n1="${sizes[$((i - 1))]}" \
      -v n2="${sizes[$i]}" 'BEGIN { printf "cpu(%d) / cpu(%d) = %.2f for %.1f times the sections\n", n2, n1, (b > 0 ? a / b : 0), n2 / n1 }'
done
echo "load average: $(cut -d" " -f1-3 /proc/loadavg)"
