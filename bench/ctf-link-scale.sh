#!/usr/bin/env bash
# The CTF link benchmark: the synthetic programs of link-scale.sh (N objects
# of M functions), each object given a .ctf of about 200 types (four fifths
# shared, bench/gen-ctf.py, assembled in by llvm-mc), linked by ek with and
# without the dicts.  Reports the best processor time of both links (each run
# REPEAT times in a row, pinned to one core: run in alternation instead, the
# larger link would take over the smaller one's freed memory and fault in the
# rest fresh, which on a virtual machine that hands free memory back to its
# host costs a tenth or more of the link), the CTF link's share (the
# difference) against the rest of the link, and the growth from N=300 to
# N=1000.  Run by hand, never by CI.
#
#   bench/ctf-link-scale.sh [EK] [M] [N...]    defaults: build-timed/bin/ek, 20, 100 300 1000
#
# Environment: WORK (scratch directory, default build-bench-ctf), REPEAT (timed
# runs per figure, default 5), CPU (the core the links are pinned to, default
# 2), JOBS (parallel compiles, default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
ek=$(realpath "${1:-build-timed/bin/ek}")
m=${2:-20}
shift $(( $# > 2 ? 2 : $# ))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100 300 1000)
work=${WORK:-build-bench-ctf}
repeat=${REPEAT:-5}
jobs=${JOBS:-4}
cpu=${CPU:-2}
python=/usr/bin/python3
for tool in clang llvm-mc taskset; do
  command -v "$tool" >/dev/null || { echo "ctf-link-scale: $tool is needed" >&2; exit 1; }
done
[ -x "$ek" ] || { echo "ctf-link-scale: no ek at $ek" >&2; exit 1; }
cflags=(--target=sparc-unknown-linux-gnu -fintegrated-as -fno-pic -O1 -ffreestanding)
best_of() { "$python" bench/timed.py "$repeat" "$@"; }

printf "%6s %10s %10s %10s %10s %10s %9s\n" N "plain cpu" "ctf cpu" "ctf part" "part/rest" "ctf KiB" "RSS KiB"
declare -A part
for n in "${sizes[@]}"; do
  dir="$work/n$n-m$m"
  if [ ! -f "$dir/.built" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    "$python" bench/gen-program.py "$n" "$m" "$dir"
    llvm-mc -triple=sparc -filetype=obj examples/crt0.s -o "$dir/crt0.o"
    # Through assembly, so that each object's .ctf (not allocated) can be
    # assembled into a copy of it.
    (cd "$dir" && ls ./*.c | xargs -n 50 -P "$jobs" clang "${cflags[@]}" -S)
    llvm-mc -triple=sparc -filetype=obj "$dir/main.s" -o "$dir/main.o"
    for ((k = 0; k < n; k++)); do
      "$python" bench/gen-ctf.py "$k" "$dir/obj$k.ctf"
      llvm-mc -triple=sparc -filetype=obj "$dir/obj$k.s" -o "$dir/obj$k.o"
      printf '\n\t.section .ctf,"",@progbits\n\t.incbin "%s"\n' "$dir/obj$k.ctf" | cat "$dir/obj$k.s" - >"$dir/obj$k-ctf.s"
      llvm-mc -triple=sparc -filetype=obj "$dir/obj$k-ctf.s" -o "$dir/obj$k-ctf.o"
    done
    touch "$dir/.built"
  fi
  plain=("$dir/crt0.o" "$dir/main.o")
  typed=("$dir/crt0.o" "$dir/main.o")
  for ((k = 0; k < n; k++)); do plain+=("$dir/obj$k.o"); typed+=("$dir/obj$k-ctf.o"); done
  "$ek" -o "$dir/prog-ctf" "${typed[@]}"
  ctf_size=$("$python" -c 'import sys; from elftools.elf.elffile import ELFFile
print(ELFFile(open(sys.argv[1], "rb")).get_section_by_name(".ctf").data_size)' "$dir/prog-ctf")
  read -r _ pc _ < <(best_of taskset -c "$cpu" "$ek" -o "$dir/prog" "${plain[@]}")
  read -r _ tc rss < <(best_of taskset -c "$cpu" "$ek" -o "$dir/prog-ctf" "${typed[@]}")
  part[$n]=$(awk -v a="$tc" -v b="$pc" 'BEGIN { printf "%.3f", a - b }')
  awk -v n="$n" -v pc="$pc" -v tc="$tc" -v s="$ctf_size" -v rss="$rss" 'BEGIN {
    printf "%6d %10.3f %10.3f %10.3f %10.2f %10.0f %9d\n", n, pc, tc, tc - pc, (pc > 0 ? (tc - pc) / pc : 0), s / 1024, rss }'
done
if [ -n "${part[300]:-}" ] && [ -n "${part[1000]:-}" ]; then
  awk -v a="${part[1000]}" -v b="${part[300]}" 'BEGIN {
    printf "ctf part(1000) / ctf part(300) = %.2f (linear: 3.33)\n", (b > 0 ? a / b : 0) }'
fi
echo "goals: part/rest at most 1; the CTF part linear in N (load average: $(cut -d" " -f1-3 /proc/loadavg))"
