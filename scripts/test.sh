#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite: a normal optimised build,
# then AddressSanitizer + UndefinedBehaviorSanitizer, then ThreadSanitizer.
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

run_suite build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DZYL_SANITIZE=address,undefined -DZYL_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-tsan -DZYL_SANITIZE=thread -DZYL_BUILD_BENCH=OFF
