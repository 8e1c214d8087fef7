#!/usr/bin/env bash
# The link benchmark: generates synthetic C programs of N objects (M functions
# each), compiles them with -g for SPARC, links each with ek and reports wall
# time and peak RSS of the link, the time one `cat` process takes to read the
# same inputs to /dev/null (both timed as whole processes by bench/timed.py),
# and the total input size.  Run by hand, never by CI.
#
#   bench/link-scale.sh [EK] [M] [N...]    defaults: build-timed/bin/ek, 20, 100 300 1000
#
# Environment: WORK (scratch directory, default build-bench-link), REPEAT
# (timed runs per figure, the best is kept; default 5), JOBS (parallel
# compiles, default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
ek=$(realpath "${1:-build-timed/bin/ek}")
m=${2:-20}
shift $(( $# > 2 ? 2 : $# ))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100 300 1000)
work=${WORK:-build-bench-link}
repeat=${REPEAT:-5}
jobs=${JOBS:-4}
for tool in clang llvm-mc python3; do
  command -v "$tool" >/dev/null || { echo "link-scale: $tool is needed" >&2; exit 1; }
done
[ -x "$ek" ] || { echo "link-scale: no ek at $ek (build a release tree first, see bench/README.md)" >&2; exit 1; }

cflags=(--target=sparc-unknown-linux-gnu -fintegrated-as -fno-pic -O1 -g -ffreestanding)

# The best of REPEAT runs of a command as a whole process: "wall-seconds cpu-seconds peak-KiB".
best_of() { python3 bench/timed.py "$repeat" "$@"; }

printf "%6s %4s %10s %8s %8s %8s %8s %9s %8s %8s %8s\n" N M "input KiB" "link s" "cat s" "link cpu" "cat cpu" "RSS KiB" "link/cat" "cpu l/c" "RSS/in"
declare -A link_time link_cpu
for n in "${sizes[@]}"; do
  dir="$work/n$n-m$m"
  if [ ! -f "$dir/.built" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    python3 bench/gen-program.py "$n" "$m" "$dir"
    llvm-mc -triple=sparc -filetype=obj examples/crt0.s -o "$dir/crt0.o"
    # Many sources per compiler process: clang -c writes each NAME.o in the current directory.
    (cd "$dir" && ls ./*.c | xargs -n 50 -P "$jobs" clang "${cflags[@]}" -c)
    touch "$dir/.built"
  fi
  inputs=("$dir/crt0.o" "$dir/main.o")
  for ((k = 0; k < n; k++)); do inputs+=("$dir/obj$k.o"); done
  bytes=$(cat "${inputs[@]}" | wc -c)
  # One untimed link checks that the program links and runs.
  "$ek" -o "$dir/prog" "${inputs[@]}"
  if command -v qemu-sparc >/dev/null; then
    status=0
    qemu-sparc "$dir/prog" || status=$?
    [ "$status" -lt 128 ] || { echo "link-scale: the program of $n objects crashed" >&2; exit 1; }
  fi
  read -r lt lc rss < <(best_of "$ek" -o "$dir/prog" "${inputs[@]}")
  read -r ct cc _ < <(best_of cat "${inputs[@]}")
  link_time[$n]=$lt
  link_cpu[$n]=$lc
  awk -v n="$n" -v m="$m" -v b="$bytes" -v lt="$lt" -v ct="$ct" -v lc="$lc" -v cc="$cc" -v rss="$rss" 'BEGIN {
    printf "%6d %4d %10.0f %8.3f %8.3f %8.3f %8.3f %9d %8.2f %8.2f %8.2f\n", n, m, b / 1024, lt, ct, lc, cc, rss,
           (ct > 0 ? lt / ct : 0), (cc > 0 ? lc / cc : 0), rss * 1024 / b }'
done
if [ -n "${link_time[300]:-}" ] && [ -n "${link_time[1000]:-}" ]; then
  awk -v a="${link_time[1000]}" -v b="${link_time[300]}" -v ac="${link_cpu[1000]}" -v bc="${link_cpu[300]}" 'BEGIN {
    printf "time(1000) / time(300) = %.2f wall, %.2f cpu (goal: at most 3.5)\n", (b > 0 ? a / b : 0), (bc > 0 ? ac / bc : 0) }'
fi
echo "goals: link/cat at N=1000 at most 2.5; RSS/in below 4 (load average: $(cut -d" " -f1-3 /proc/loadavg))"
