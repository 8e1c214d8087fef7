#!/usr/bin/env bash
# Runs one libFuzzer target for a fixed time: fuzzer, work corpus, seed corpus,
# seconds.  When the run fails, what it found (the sanitizer's report, cut to
# its first frames, and each input it wrote, in base64) is added to
# findings.txt beside the work corpora, which the test command prints last:
# a long report is otherwise cut from the middle of a run's output.
set -eu
fuzzer=$1 work=$2 seeds=$3 seconds=$4
mkdir -p "$work"
dirs=("$work")
[ -d "$seeds" ] && dirs+=("$seeds")
log="$work.log"
marker="$work.started"
: >"$marker"
rc=0
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$work/" "${dirs[@]}" >"$log" 2>&1 || rc=$?
cat "$log"
if [ "$rc" -ne 0 ]; then
  {
    echo "== $(basename "$fuzzer") exited with $rc"
    {
      grep -a -m1 -A16 -E '^==[0-9]+==ERROR|deadly signal|^ERROR: libFuzzer' "$log" || true
      grep -a -E '^SUMMARY:' "$log" || true
    } | awk '!seen[$0]++'
    find "$work" -maxdepth 1 -type f -newer "$marker" \
      \( -name 'crash-*' -o -name 'leak-*' -o -name 'oom-*' -o -name 'timeout-*' -o -name 'slow-unit-*' \) |
      while read -r unit; do
        echo "input $(basename "$unit") ($(stat -c %s "$unit") bytes, base64):"
        base64 -w 0 "$unit"
        echo
      done
  } >>"$(dirname "$work")/findings.txt"
fi
rm -f "$marker"
exit "$rc"
