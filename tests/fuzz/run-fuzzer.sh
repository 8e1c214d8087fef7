#!/usr/bin/env bash
# Runs one libFuzzer target for a fixed time: fuzzer, work corpus, seed corpus, seconds.
set -eu
fuzzer=$1 work=$2 seeds=$3 seconds=$4
mkdir -p "$work"
dirs=("$work")
[ -d "$seeds" ] && dirs+=("$seeds")
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
     -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$work/" "${dirs[@]}"
