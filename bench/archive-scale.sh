#!/usr/bin/env bash
# The archive-search growth benchmark: an archive of N members, member K
# defining fK and calling f(K-1), linked from a start that calls the last
# one, so the chain of needed members runs against the order of the
# archive's symbol map and every member is found one pass after the one
# that needs it.  Prints the best wall and processor time and peak RSS of
# the link for each N; work that grows faster than the members do shows as a
# ratio above 2 between the two sizes.  Run by hand, never by CI.
#
#   bench/archive-scale.sh [EK] [N1 N2]    defaults: build-timed/bin/ek, 5000 10000
#
# Environment: WORK (scratch directory, default build-bench-archive), REPEAT
# (timed runs per figure, the best is kept; default 3), JOBS (parallel
# assemblies, default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
ek=$(realpath "${1:-build-timed/bin/ek}")
small=${2:-5000}
large=${3:-10000}
work=${WORK:-build-bench-archive}
repeat=${REPEAT:-3}
jobs=${JOBS:-4}
for tool in llvm-mc python3; do
  command -v "$tool" >/dev/null || { echo "archive-scale: $tool is needed" >&2; exit 1; }
done
[ -x "$ek" ] || { echo "archive-scale: no ek at $ek (build a release tree first, see bench/README.md)" >&2; exit 1; }

# The best of REPEAT runs of a command as a whole process: "wall-seconds cpu-seconds peak-KiB".
best_of() { python3 bench/timed.py "$repeat" "$@"; }

# Member sources are shared by both sizes: member K is the same object in each.
mkdir -p "$work/members"
python3 - "$large" "$work/members" <<'PY'
import os, sys
n, out = int(sys.argv[1]), sys.argv[2]
for k in range(n):
    path = os.path.join(out, "m%d.s" % k)
    if os.path.exists(path):
        continue
    call = "  call f%d\n  nop\n" % (k - 1) if k > 0 else ""
    with open(path, "w") as f:
        f.write(".text\n.globl f%d\nf%d:\n  save %%sp, -96, %%sp\n%s  ret\n  restore\n" % (k, k, call))
PY
(cd "$work/members" && for ((k = 0; k < large; k++)); do [ -f "m$k.o" ] || echo "m$k"; done |
  xargs -r -P "$jobs" -I{} llvm-mc -triple=sparc -filetype=obj {}.s -o {}.o)

printf "%8s %10s %10s %10s\n" members "link s" "link cpu" "RSS KiB"
declare -A cpu
for n in "$small" "$large"; do
  dir="$work/n$n"
  mkdir -p "$dir"
  if [ ! -f "$dir/lib.a" ]; then
    # The archive with its symbol map (member K's fK), in member order.
    python3 - "$n" "$work/members" "$dir/lib.a" <<'PY'
import struct, sys
n, members, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def header(name, size):
    return b"%-16s%-12s%-6s%-6s%-8s%-10d`\n" % (name, b"0", b"0", b"0", b"644", size)
bodies = [open("%s/m%d.o" % (members, k), "rb").read() for k in range(n)]
names = b"".join(b"f%d\0" % k for k in range(n))
map_size = 4 + 4 * n + len(names)
offset = 8 + 60 + map_size + (map_size & 1)
positions = []
for k, body in enumerate(bodies):
    positions.append(offset)
    offset += 60 + len(body) + (len(body) & 1)
data = bytearray(b"!<arch>\n")
data += header(b"/", map_size) + struct.pack(">I", n) + b"".join(struct.pack(">I", p) for p in positions) + names
data += b"\n" * (map_size & 1)
for k, body in enumerate(bodies):
    data += header(b"m%d.o/" % k, len(body)) + body + b"\n" * (len(body) & 1)
open(out, "wb").write(data)
PY
    printf '.text\n.globl _start\n_start:\n  call f%d\n  nop\n  mov 1, %%g1\n  ta 0x10\n' $((n - 1)) >"$dir/start.s"
    llvm-mc -triple=sparc -filetype=obj "$dir/start.s" -o "$dir/start.o"
  fi
  read -r t c rss < <(best_of "$ek" -o "$dir/prog" "$dir/start.o" "$dir/lib.a")
  cpu[$n]=$c
  printf "%8d %10.3f %10.3f %10d\n" "$n" "$t" "$c" "$rss"
done
awk -v a="${cpu[$large]}" -v b="${cpu[$small]}" -v n1="$small" -v n2="$large" 'BEGIN {
  printf "cpu(%d) / cpu(%d) = %.2f for %.1f times the members\n", n2, n1, (b > 0 ? a / b : 0), n2 / n1 }'
echo "load average: $(cut -d" " -f1-3 /proc/loadavg)"
