#!/usr/bin/env bash
# Installs what the tests need, then runs four stages, the three builds each
# in its own build directory with every cache option set:
#   format   (no build)      every C and C++ file as clang-format leaves it
#                            (scripts/check-format.sh; --fix formats them)
#   release  build-release/  the libraries and ek with g++ at CMake's own Release
#                            flags (-O3), warnings as errors; the example linked
#                            by that ek and run under qemu-sparc
#   asan     build-asan/     AddressSanitizer and UndefinedBehaviorSanitizer
#                            (clang), warnings as errors; every test executable run once
#                            whole, in shuffled order
#   fuzz     build-fuzz/     the libFuzzer targets (clang), each run briefly,
#                            leak detection on
# and prints one line per stage: tests run, passed and skipped, time.  Exits
# non-zero when a test fails or a stage runs no test at all; a test skipped for
# a capability the host lacks (it says which) does not fail the run.  The suite
# is built once, sanitized: building it a second time at -O2 would double the
# run on a two-core machine.
# Settings (environment): EK_JOBS (default: the processor count),
# EK_FUZZ_SECONDS (time per fuzz target), EK_FUZZ_BUDGET (total fuzz seconds),
# EK_TEST_SCALE (percentage of the long randomized tests' iterations in the
# sanitizer stage), EK_STAGES (the stages to run, default "format release asan fuzz").
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ zlib1g-dev libgtest-dev clang llvm
          libclang-rt-14-dev llvm-14-linker-tools qemu-user python3-pyelftools ccache newlib-source
          clang-format strace)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

jobs=${EK_JOBS:-$(nproc)}
stages=${EK_STAGES:-format release asan fuzz}
fuzz_seconds=${EK_FUZZ_SECONDS:-10}
fuzz_budget=${EK_FUZZ_BUDGET:-240}
asan_scale=${EK_TEST_SCALE:-20}
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# ccache may serve the precompiled headers' users too.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
# A cache kept between runs stays within a small disk: the three builds take
# well under a gigabyte of it.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-2G}
# newlib for the SPARC end-to-end tests is built (once per recipe, cached under
# ~/.cache/ek-newlib) inside the sanitizer stage's build, with this many jobs.
export EK_NEWLIB_JOBS=${EK_NEWLIB_JOBS:-$jobs}

summary=()
status=0

# Options every build sets, so that no value cached by another command leaks in.
common=(-G Ninja -DEK_BENCH=OFF -Wno-dev)

# Totals of a ctest log, "run passed skipped": from "N% tests passed, F tests
# failed out of T" and the "(Skipped)" entries of the tests that did not run.
ctest_counts() {
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1 || true)
  if [ -z "$line" ]; then echo "0 0 0"; return; fi
  local failed total skipped
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  skipped=$(grep -cE '^ *[0-9]+ - .*\(Skipped\)' "$1" || true)
  echo "$total $((total - failed - skipped)) $skipped"
}

# Runs every test executable listed in $1/test-executables.txt once whole, in
# shuffled order, $jobs at a time: a test that leans on state another left
# behind fails here.  Writes "run passed skipped" to $1/whole/counts.
run_whole_shuffled() {
  local dir=$1 logs=$1/whole
  rm -rf "$logs" && mkdir -p "$logs"
  local -a exes
  mapfile -t exes < "$dir/test-executables.txt"
  [ ${#exes[@]} -gt 0 ] || { echo "no test executables in $dir" >&2; return 1; }
  local exe running=0
  for exe in "${exes[@]}"; do
    [ -n "$exe" ] || continue
    ( "$exe" --gtest_shuffle --gtest_brief=1 >"$logs/$(basename "$exe").log" 2>&1
      echo $? >"$logs/$(basename "$exe").rc" ) &
    running=$((running + 1))
    if [ $running -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
  done
  wait
  local run=0 passed=0 skipped=0 failed_exes=() log n p s
  for exe in "${exes[@]}"; do
    [ -n "$exe" ] || continue
    log=$logs/$(basename "$exe").log
    n=$(sed -nE 's/^\[==========\] ([0-9]+) tests? from .* ran\..*/\1/p' "$log" | tail -1)
    p=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\..*/\1/p' "$log" | tail -1)
    s=$(sed -nE 's/^\[  SKIPPED \] ([0-9]+) tests?[,.].*/\1/p' "$log" | tail -1)
    run=$((run + ${n:-0}))
    passed=$((passed + ${p:-0}))
    skipped=$((skipped + ${s:-0}))
    if [ "$(cat "$logs/$(basename "$exe").rc")" != 0 ]; then
      failed_exes+=("$(basename "$exe")")
      echo "---- $(basename "$exe") (shuffled, whole) failed:"
      cat "$log"
    fi
  done
  echo "$run $passed $skipped" >"$logs/counts"
  [ ${#failed_exes[@]} -eq 0 ] || { echo "failed whole and shuffled: ${failed_exes[*]}" >&2; return 1; }
}

stage_format() {
  bash scripts/check-format.sh build-format
}

stage_release() {
  local dir=build-release
  rm -f $dir/example.counts
  # CMake's own Release flags, named so that no cached value lingers: a plain
  # Release build stays free of the warnings g++ gives only at -O3 (compiling
  # at -O3 takes about 3% more processor time than at -O2).
  cmake -S . -B $dir "${common[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG" \
        -DCMAKE_C_FLAGS_RELEASE="-O3 -DNDEBUG" -DEK_WERROR=ON -DEK_SANITIZE=OFF -DEK_FUZZ=OFF \
        -DEK_TESTS=OFF -DEK_SHARED_LIBS=OFF -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null || return
  ninja -C $dir -j "$jobs" || return
  # The shipped build links the example, which must run and print its line.
  local out
  out=$(bash scripts/link-example.sh $dir/bin/ek $dir/example) || { echo "$out"; echo "1 0 0" >$dir/example.counts; return 1; }
  echo "$out"
  if grep -qx "Hello from SPARC, linked by ek" <<<"$out"; then echo "1 1 0" >$dir/example.counts
  else echo "1 0 0" >$dir/example.counts; return 1; fi
}

stage_asan() {
  local dir=build-asan
  # Line tables are enough for the sanitizers' reports and cost far less to
  # build and link than full debug information.  The libraries are shared, so
  # that the test executables do not each carry a copy of the whole system.
  # clang builds this tree: it compiles the sanitized tests in about half the
  # time g++ takes, and the release stage keeps g++'s warnings.
  cmake -S . -B $dir "${common[@]}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
        -DCMAKE_C_FLAGS_DEBUG="-g1" -DEK_WERROR=ON -DEK_SANITIZE=ON -DEK_FUZZ=OFF \
        -DEK_TESTS=ON -DEK_TEST_SCALE="$asan_scale" -DEK_SHARED_LIBS=ON -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ >/dev/null || return
  # newlib for the SPARC end-to-end tests (minutes when its cache entry is
  # missing) builds beside the rest from the start; the build's ek_newlib
  # target waits for it.
  bash tests/newlib/build-newlib.sh >$dir/newlib-build.log 2>&1 &
  local newlib=$!
  ninja -C $dir -j "$jobs" || { wait $newlib; return 1; }
  wait $newlib
  # Sanitized frames built by clang at -O0 are several times the size of a
  # release build's: the deepest recursion the demanglers allow (8192 levels)
  # needs more than the usual 8 MiB of stack there.
  ulimit -s 65536 2>/dev/null || ulimit -s unlimited 2>/dev/null || true
  run_whole_shuffled $dir
}

stage_fuzz() {
  local dir=build-fuzz
  rm -f $dir/ctest.log $dir/tests/fuzz/findings.txt
  # -O1 with line tables: the targets run for seconds, and building them at
  # -O2 with full debug information costs more than the runs.  Shared
  # libraries, as in the sanitizer stage.
  cmake -S . -B $dir "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" -DEK_WERROR=OFF -DEK_SANITIZE=OFF \
        -DEK_FUZZ=ON -DEK_TESTS=OFF -DEK_FUZZ_SECONDS="$fuzz_seconds" -DEK_FUZZ_BUDGET_SECONDS="$fuzz_budget" \
        -DEK_SHARED_LIBS=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null || return
  ninja -C $dir -j "$jobs" || return
  ctest --test-dir $dir -j "$jobs" --no-tests=error --output-on-failure 2>&1 | tee $dir/ctest.log
  return "${PIPESTATUS[0]}"
}

for stage in $stages; do
  echo "==== stage $stage"
  start=$(date +%s)
  result=0
  # (set -e does not reach into a function called under ||: each step checks.)
  "stage_$stage" || result=$?
  seconds=$(( $(date +%s) - start ))
  case $stage in
    format) counts=$(cat build-format/counts 2>/dev/null || echo "0 0 0") ;;
    release) counts=$(cat build-release/example.counts 2>/dev/null || echo "0 0 0") ;;
    asan) counts=$(cat build-asan/whole/counts 2>/dev/null || echo "0 0 0") ;;
    *) counts=$(ctest_counts "build-$stage/ctest.log" 2>/dev/null || echo "0 0 0") ;;
  esac
  read -r run passed skipped <<<"$counts"
  skipped=${skipped:-0}
  # A skipped test is neither a pass nor a failure; every other test must pass.
  verdict=passed
  if [ $result -ne 0 ] || [ "$run" -eq 0 ] || [ "$run" -ne $((passed + skipped)) ]; then verdict=FAILED; status=1; fi
  summary+=("$(printf '%-8s %6d tests run, %6d passed, %4d skipped, %4dm%02ds  %s' "$stage" "$run" "$passed" \
                "$skipped" $((seconds / 60)) $((seconds % 60)) "$verdict")")
done

echo "==== summary"
printf '%s\n' "${summary[@]}"
# What a failing fuzz target found, after the summary, where a long run's
# output is not cut.
if [[ " $stages " == *" fuzz "* ]] && [ -s build-fuzz/tests/fuzz/findings.txt ]; then
  echo "==== fuzz findings"
  cat build-fuzz/tests/fuzz/findings.txt
fi
exit $status
