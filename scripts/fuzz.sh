#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) with clang, ASan and UBSan, and runs each for a bounded time.
#   fuzz.sh [seconds] [target...]     seconds per target (default 60, or $FUZZ_SECONDS); default every target
# FUZZ_FORK=N runs N fuzzing processes per target. The corpus grows in build-fuzz/corpus/<target> (seeded
# from tests/fuzz/corpus_<name>) and is kept between runs; a failing input goes to build-fuzz/artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${1:-${FUZZ_SECONDS:-60}}
[ $# -gt 0 ] && shift
dir=build-fuzz
mkdir -p "$dir"
echo "=== build: $dir"
bash scripts/build.sh "$dir" -DZYL_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZYL_BUILD_TESTS=OFF -DZYL_BUILD_BENCH=OFF

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in tests/fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

failed=()
for target in "${targets[@]}"; do
  name=${target#fuzz_}
  corpus=$dir/corpus/$target
  artifacts=$dir/artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  options=(-max_total_time="$seconds" -timeout=20 -close_fd_mask=1 -print_final_stats=1
           -artifact_prefix="$artifacts/")
  [ -f "tests/fuzz/$name.dict" ] && options+=(-dict="tests/fuzz/$name.dict")
  [ -n "${FUZZ_FORK:-}" ] && options+=(-fork="$FUZZ_FORK")
  seeds=()
  [ -d "tests/fuzz/corpus_$name" ] && seeds+=("tests/fuzz/corpus_$name")
  echo "=== fuzz: $target for ${seconds}s"
  # New inputs go to the first corpus directory only: the seeds in tests/ stay as they are.
  if ! "$dir/tests/fuzz/$target" "${options[@]}" "$corpus" "${seeds[@]}" >"$dir/$target.log" 2>&1; then
    tail -n 60 "$dir/$target.log"
    echo "=== fuzz: $target FAILED (log $dir/$target.log, inputs in $artifacts/)"
    failed+=("$target")
  else
    grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units)' "$dir/$target.log" || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
