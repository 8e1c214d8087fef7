#!/usr/bin/env bash
# Checks that every C and C++ file of the tree (the product and its tests)
# is as clang-format leaves it under the tree's .clang-format.  Prints the
# files that differ and exits non-zero when there is one; with --fix formats
# them in place instead.  Writes "checked passed 0" to $1/counts when a
# directory is given after the options.
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
if [ "${1:-}" = --fix ]; then fix=1; shift; fi
out=${1:-}
mapfile -t files < <(git ls-files -- 'support/*' 'quib/*' 'sframe/*' 'dorvel/*' 'ek/*' 'tests/*' 'bench/*' 'examples/*' |
                     grep -E '\.(c|cc|cpp|h|hpp)$')
jobs=$(nproc)
if [ $fix = 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n 16 clang-format -i
  exit 0
fi
# clang-format prints one warning per line that would change: keep the names.
bad=$(printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n 16 clang-format --dry-run 2>&1 |
      sed -nE 's/^([^:]+):[0-9]+:[0-9]+: (warning|error): .*/\1/p' | sort -u)
count=${#files[@]}
failed=0
[ -z "$bad" ] || failed=$(wc -l <<<"$bad")
if [ -n "$out" ]; then mkdir -p "$out"; echo "$count $((count - failed)) 0" >"$out/counts"; fi
if [ "$failed" -ne 0 ]; then
  echo "not formatted (run: bash scripts/check-format.sh --fix):"
  printf '  %s\n' $bad
  exit 1
fi
echo "$count files formatted"
