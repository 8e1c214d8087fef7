#!/usr/bin/env bash
# The PHDRS growth benchmark: a script whose PHDRS command names N PT_NOTE
# headers besides one PT_LOAD, and N note sections, each in an output section
# of its own assigned to the load and to its own note header, linked from one
# assembled object.  Prints the best wall and processor time and peak RSS of
# the link for N, 2N and 4N, and the growth of the processor time from each
# size to the next; work that grows faster than the headers do shows as a
# ratio above 2.  Run by hand, never by CI.
#
#   bench/phdrs-scale.sh [EK] [N]    defaults: build-timed/bin/ek, 10000
#
# Environment: WORK (scratch directory, default build-bench-phdrs), REPEAT
# (timed runs per figure, the best is kept; default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
ek=$(realpath "${1:-build-timed/bin/ek}")
base=${2:-10000}
work=${WORK:-build-bench-phdrs}
repeat=${REPEAT:-3}
for tool in llvm-mc python3; do
  command -v "$tool" >/dev/null || { echo "phdrs-scale: $tool is needed" >&2; exit 1; }
done
[ -x "$ek" ] || { echo "phdrs-scale: no ek at $ek (build a release tree first, see bench/README.md)" >&2; exit 1; }
mkdir -p "$work"

# The best of REPEAT runs of a command as a whole process: "wall-seconds cpu-seconds peak-KiB".
best_of() { python3 bench/timed.py "$repeat" "$@"; }

printf "%8s %10s %10s %10s\n" headers "link s" "link cpu" "RSS KiB"
sizes=("$base" $((2 * base)) $((4 * base)))
declare -A cpu
for n in "${sizes[@]}"; do
  dir="$work/n$n"
  mkdir -p "$dir"
  if [ ! -f "$dir/notes.o" ]; then
    python3 - "$n" "$dir" <<'PY'
import sys
n, out = int(sys.argv[1]), sys.argv[2]
asm = [".text\n.globl _start\n_start:\n  mov 1, %g1\n  ta 0x10\n"]
phdrs = ["PHDRS\n{\n  text PT_LOAD FILEHDR PHDRS;\n"]
sections = ["SECTIONS\n{\n  . = 0x10000 + SIZEOF_HEADERS;\n  .text : { *(.text) } :text\n"]
for k in range(n):
    asm.append('.section .note.n%d,"a",@note\n.p2align 2\n.long 4, 4, 1\n.asciz "EKB"\n.long %d\n' % (k, k))
    phdrs.append("  n%d PT_NOTE;\n" % k)
    sections.append("  .note.n%d : { *(.note.n%d) } :text :n%d\n" % (k, k, k))
open(out + "/notes.s", "w").write("".join(asm))
open(out + "/phdrs.ld", "w").write("".join(phdrs) + "}\n" + "".join(sections) + "}\n")
PY
    llvm-mc -triple=sparc -filetype=obj "$dir/notes.s" -o "$dir/notes.o"
  fi
  read -r t c rss < <(best_of "$ek" -T "$dir/phdrs.ld" -o "$dir/prog" "$dir/notes.o")
  cpu[$n]=$c
  printf "%8d %10.3f %10.3f %10d\n" "$n" "$t" "$c" "$rss"
done
for i in 1 2; do
  awk -v a="${cpu[${sizes[$i]}]}" -v b="${cpu[${sizes[$((i - 1))]}]}" -v n1="${sizes[$((i - 1))]}" \
      -v n2="${sizes[$i]}" 'BEGIN { printf "cpu(%d) / cpu(%d) = %.2f for twice the headers\n", n2, n1, (b > 0 ? a / b : 0) }'
done
echo "load average: $(cut -d" " -f1-3 /proc/loadavg)"
