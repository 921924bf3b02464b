#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite: a normal optimised build,
# then AddressSanitizer + UndefinedBehaviorSanitizer, then ThreadSanitizer; then the fuzzers for a
# bounded time (scripts/fuzz.sh, $FUZZ_SECONDS each). Any failing test or sanitizer report fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  echo "=== build: $dir $*"
  mkdir -p "$dir"
  bash scripts/build.sh "$dir" "$@"
  echo "=== tests: $dir"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600)
}

# Sanitizer reports are written to files, one per process, so that a report from a child process (the
# miner under test, a forked helper) fails the run even where the test does not look at its exit status.
# (GCC's UBSan beside ASan ignores log_path and reports on standard error; it aborts the process instead.)
sanitized_suite() {
  local dir=$1; shift
  local reports=$root/$dir/sanitizer-reports
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1:log_path=$reports/asan \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1:log_path=$reports/ubsan \
  TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan \
    run_suite "$dir" "$@" || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    for report in "$reports"/*; do
      echo "=== sanitizer report: $report"
      cat "$report"
    done
    echo "=== $dir: sanitizer reports found" >&2
    return 1
  fi
  return "$status"
}

run_suite build
sanitized_suite build-asan -DZYL_SANITIZE=address,undefined -DZYL_BUILD_BENCH=OFF
sanitized_suite build-tsan -DZYL_SANITIZE=thread -DZYL_BUILD_BENCH=OFF
bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
