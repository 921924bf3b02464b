#!/usr/bin/env bash
# Whole-miner CPU rate and its scaling: runs zylminer against the local test pool at a difficulty no
# hash meets (so no thread ever idles after a share), first with one CPU thread, then with all of them,
# reads the CPU rows of its hashrate table, and sets the all-thread rate against threads x the
# single-thread rate of the fast hash path (bench_zylhash_fast) and of the one-thread miner.
#   scripts/bench-miner.sh [seconds per run (default 20)] [cpu threads (default: online processors)]
# Uses the build in $BUILD_DIR (default build/), building it when it is missing. The pool sends a new
# job every $JOB_INTERVAL seconds (default 5), so that taking up jobs is part of what is measured.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-20}
threads=${2:-$(nproc)}
build=${BUILD_DIR:-build}
job_interval=${JOB_INTERVAL:-5}
if [ ! -x "$build/zylminer" ] || [ ! -x "$build/tests/zylhash-tool" ] || [ ! -x "$build/bench/bench_zylhash_fast" ]; then
  mkdir -p "$build"
  bash scripts/build.sh "$build" >/dev/null
fi

workdir=$(mktemp -d)
pool_pid=""
miner_pid=""
stop_all() {
  for pid in $miner_pid $pool_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  miner_pid=""
  pool_pid=""
}
trap 'stop_all; rm -rf "$workdir"' EXIT

# run_miner <cpu threads> <output file>: one timed run against a fresh pool.
run_miner() {
  rm -f "$workdir/port"
  python3 tests/pool/test_pool.py --port-file "$workdir/port" --difficulty 1e12 --job-interval "$job_interval" \
    --max-seconds $((seconds + 60)) --hash-tool "$build/tests/zylhash-tool" --quiet >"$workdir/pool.out" 2>&1 &
  pool_pid=$!
  for _ in $(seq 100); do [ -s "$workdir/port" ] && break; sleep 0.1; done
  [ -s "$workdir/port" ] || { echo "bench-miner: the test pool did not start" >&2; cat "$workdir/pool.out" >&2; exit 1; }
  "$build/zylminer" --stratum "stratum+tcp://127.0.0.1:$(cat "$workdir/port")" --cpu-threads "$1" \
    --disable-gpu --api-disabled >"$2" 2>&1 &
  miner_pid=$!
  sleep "$seconds"
  kill -INT "$miner_pid" 2>/dev/null || true
  wait "$miner_pid" 2>/dev/null || true
  miner_pid=""
  stop_all
}

"$build/bench/bench_zylhash_fast" --benchmark_filter='^BM_(Reference|Fast/.*)$' --benchmark_min_time=3 \
  --benchmark_format=json >"$workdir/single.json" 2>/dev/null
if [ "$threads" -gt 1 ]; then
  run_miner 1 "$workdir/miner1.out"
else
  : >"$workdir/miner1.out"
fi
run_miner "$threads" "$workdir/minerN.out"

python3 - "$workdir/single.json" "$workdir/miner1.out" "$workdir/minerN.out" "$threads" <<'EOF'
import json, re, sys
single_file, one_file, all_file, threads = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
scale = {"H/s": 1, "KH/s": 1e3, "MH/s": 1e6, "GH/s": 1e9, "TH/s": 1e12}

def table_rate(path):
    rates = [float(v) * scale[u] for v, u in
             re.findall(r"\| CPU \t\t \| ([0-9.]+) +(TH/s|GH/s|MH/s|KH/s|H/s)", open(path).read())]
    steady = rates[2:-1]  # the first ticks hold connecting and the first job; the last is cut short
    if not steady:
        sys.exit(f"bench-miner: too few table rows in {path}; run longer")
    return sum(steady) / len(steady), len(steady)

reference, fast, level = None, None, None
for b in json.load(open(single_file))["benchmarks"]:
    if b.get("error_occurred"):
        continue
    if b["name"] == "BM_Reference":
        reference = b["hashes/s"]
    elif b["name"].startswith("BM_Fast/level:"):
        # The miner uses the highest level this CPU has: the last one that ran.
        fast, level = b["hashes/s"], b.get("label", "?")
print(f"reference hash, one thread: {reference:,.0f} H/s")
print(f"fast path ({level}), one thread: {fast:,.0f} H/s ({fast / reference:.2f}x the reference)")
total, ticks = table_rate(all_file)
if threads > 1:
    one, _ = table_rate(one_file)
    print(f"whole miner, 1 CPU thread: {one:,.0f} H/s")
print(f"whole miner, {threads} CPU threads: {total:,.0f} H/s over {ticks} s = {total / threads:,.0f} H/s per thread")
print(f"scaling: {100 * total / (threads * fast):.1f}% of {threads} x the fast path's single-thread rate", end="")
if threads > 1:
    print(f", {100 * total / (threads * one):.1f}% of {threads} x the one-thread miner")
else:
    print()
EOF
