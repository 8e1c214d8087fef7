#!/usr/bin/env bash
# The paired link benchmark: ek on SPARC objects against a single-threaded
# peer (ld.lld --threads=1 -m elf_i386 -static) on i386 objects compiled from
# the same sources.  Both run pinned to one core, REPEAT paired runs, medians.
# Prints wall time, processor time and peak RSS of both, their ratios and
# ek's growth from one size to the next, from the medians and again from links
# of the two sizes in alternation.  The peer is only timed here: its output is
# never used.
#
#   bench/peer-scale.sh [EK] [CASE...]
#       cases: 300, 300g, 1000g, 3000g, 300gc  (default: all five)
#       N is the number of objects of 100 functions each; "g" compiles with -g;
#       "gc" compiles with -g -ffunction-sections -fdata-sections and links
#       with --gc-sections.
#
# Environment: WORK (scratch directory, default build-bench-peer), REPEAT
# (paired runs, default 7), CPU (the core both are pinned to, default 2),
# JOBS (parallel compiles, default 3), REFERENCE=save (store ek's outputs as
# the reference; otherwise each output is compared with the stored one, when
# present, and the script fails on a difference).
set -euo pipefail
cd "$(dirname "$0")/.."
ek=$(realpath "${1:-build-timed/bin/ek}")
shift $(( $# > 0 ? 1 : 0 ))
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(300 300g 1000g 3000g 300gc)
work=${WORK:-build-bench-peer}
repeat=${REPEAT:-7}
cpu=${CPU:-2}
jobs=${JOBS:-3}
functions=100
for tool in clang llvm-mc python3 ld.lld taskset; do
  command -v "$tool" >/dev/null || { echo "peer-scale: $tool is needed" >&2; exit 1; }
done
[ -x "$ek" ] || { echo "peer-scale: no ek at $ek (build a release tree first, see bench/README.md)" >&2; exit 1; }
mkdir -p "$work"

# A start-up for the i386 program: call main, pass its result to exit.
i386_start='
        .text
        .globl  _start
_start: call    main
        movl    %eax, %ebx
        movl    $1, %eax
        int     $0x80
        .section .note.GNU-stack,"",@progbits'

# Compiles the program of case $1 (N objects, flags) for both targets once.
build_case() {
  local name=$1 n=$2 dir=$3
  shift 3
  [ -f "$dir/.built" ] && return
  rm -rf "$dir"
  mkdir -p "$dir/src" "$dir/sparc" "$dir/i386"
  python3 bench/gen-program.py "$n" "$functions" "$dir/src"
  llvm-mc -triple=sparc -filetype=obj examples/crt0.s -o "$dir/sparc/crt0.o"
  printf '%s\n' "$i386_start" | llvm-mc -triple=i386-unknown-linux-gnu -filetype=obj -o "$dir/i386/crt0.o"
  local target
  for target in sparc i386; do
    # clang -c writes each NAME.o in the current directory: many sources per process.
    (cd "$dir/$target" && ls ../src/*.c | xargs -n 50 -P "$jobs" \
      clang --target=$target-unknown-linux-gnu -fintegrated-as -fno-pic -O1 -ffreestanding "$@" -c)
  done
  touch "$dir/.built"
  echo "peer-scale: built $name" >&2
}

printf "%-6s %9s %9s %8s %8s %7s %8s %8s %7s %8s %8s %7s\n" case "ek KiB" "peer KiB" "ek s" "peer s" "ek/peer" \
       "ek cpu" "peer cpu" "cpu e/p" "ek RSS" "peer RSS" "RSS e/p"
declare -A wall cpu_time input
for name in "${cases[@]}"; do
  n=${name%%[a-z]*}
  flags=()
  link=()
  case "$name" in
    *gc) flags=(-g -ffunction-sections -fdata-sections); link=(--gc-sections) ;;
    *g) flags=(-g) ;;
    *[0-9]) ;;
    *) echo "peer-scale: unknown case $name" >&2; exit 1 ;;
  esac
  dir="$work/$name"
  build_case "$name" "$n" "$dir" "${flags[@]}"
  objects=(crt0.o main.o)
  for ((k = 0; k < n; k++)); do objects+=("obj$k.o"); done
  ek_inputs=("${objects[@]/#/$dir/sparc/}")
  peer_inputs=("${objects[@]/#/$dir/i386/}")
  ek_bytes=$(cat "${ek_inputs[@]}" | wc -c)
  peer_bytes=$(cat "${peer_inputs[@]}" | wc -c)
  ek_cmd=(taskset -c "$cpu" "$ek" "${link[@]}" -o "$dir/ek.out" "${ek_inputs[@]}")
  # Kept for the growth lines below, which run ek's links of two cases in turn.
  printf '%s\0' "${ek_cmd[@]}" >"$dir/ek.cmd"
  peer_cmd=(taskset -c "$cpu" ld.lld --threads=1 -m elf_i386 -static "${link[@]}" -o "$dir/peer.out" "${peer_inputs[@]}")
  # One untimed link of each: ek's output is checked against the reference and run.
  "${ek_cmd[@]}"
  "${peer_cmd[@]}"
  if [ "${REFERENCE:-}" = save ]; then
    cp "$dir/ek.out" "$dir/reference.out"
  elif [ -f "$dir/reference.out" ]; then
    cmp "$dir/ek.out" "$dir/reference.out" || { echo "peer-scale: $name: ek's output differs from the reference" >&2; exit 1; }
  fi
  if command -v qemu-sparc >/dev/null; then
    status=0
    qemu-sparc "$dir/ek.out" || status=$?
    [ "$status" -lt 128 ] || { echo "peer-scale: the program of case $name crashed" >&2; exit 1; }
  fi
  read -r et ec er pt pc pr < <(python3 bench/paired.py "$repeat" "${ek_cmd[@]}" -- "${peer_cmd[@]}")
  wall[$name]=$et
  cpu_time[$name]=$ec
  input[$name]=$ek_bytes
  awk -v c="$name" -v eb="$ek_bytes" -v pb="$peer_bytes" -v et="$et" -v pt="$pt" -v ec="$ec" -v pc="$pc" \
      -v er="$er" -v pr="$pr" 'BEGIN {
    printf "%-6s %9.0f %9.0f %8.3f %8.3f %7.2f %8.3f %8.3f %7.2f %7.1fM %7.1fM %7.2f\n", c, eb / 1024, pb / 1024,
           et, pt, (pt > 0 ? et / pt : 0), ec, pc, (pc > 0 ? ec / pc : 0), er / 1024, pr / 1024, (pr > 0 ? er / pr : 0) }'
done
# Growth of ek's wall time against the growth of its input, between sizes built
# alike: from the medians above, where each link follows the peer's link of
# the same case, and again from links of the two sizes in alternation, each
# timed link after an untimed one of its own size, so that a machine whose
# speed drifts between the cases slows both alike.  (Without the untimed link
# the larger would take over the smaller one's freed memory and fault the rest
# in fresh, which on a virtual machine that hands free memory back to its host
# made 3000g 40% slower after a 1000g link than after another 3000g one.)
for pair in "300g 1000g 3.4" "1000g 3000g 3.1"; do
  read -r from to goal <<<"$pair"
  [ -n "${wall[$from]:-}" ] && [ -n "${wall[$to]:-}" ] || continue
  awk -v f="$from" -v t="$to" -v g="$goal" -v a="${wall[$from]}" -v b="${wall[$to]}" -v ca="${cpu_time[$from]}" \
      -v cb="${cpu_time[$to]}" -v ia="${input[$from]}" -v ib="${input[$to]}" 'BEGIN {
    printf "growth %s -> %s: ek %.2fx wall, %.2fx cpu for %.2fx the input (goal: at most %s)\n", f, t,
           (a > 0 ? b / a : 0), (ca > 0 ? cb / ca : 0), ib / ia, g }'
  mapfile -d '' from_cmd <"$work/$from/ek.cmd"
  mapfile -d '' to_cmd <"$work/$to/ek.cmd"
  read -r fw fc _ tw tc _ < <(python3 bench/paired.py --after-own "$repeat" "${from_cmd[@]}" -- "${to_cmd[@]}")
  awk -v f="$from" -v t="$to" -v g="$goal" -v a="$fw" -v b="$tw" -v ca="$fc" -v cb="$tc" \
      -v ia="${input[$from]}" -v ib="${input[$to]}" 'BEGIN {
    printf "growth %s -> %s, alternated: ek %.2fx wall, %.2fx cpu for %.2fx the input (%.3f s, %.3f s; goal: at most %s)\n",
           f, t, (a > 0 ? b / a : 0), (ca > 0 ? cb / ca : 0), ib / ia, a, b, g }'
done
echo "goals: ek/peer at most 1.0 for 1000g, 3000g and 300gc; RSS e/p at most 1.0 (load average: $(cut -d" " -f1-3 /proc/loadavg))"
