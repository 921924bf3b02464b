#!/usr/bin/env bash
# Whole-miner CPU rate and its scaling: runs zylminer against the local test pool at a difficulty no
# hash meets (so no thread ever idles after a share), with one CPU thread and then with all of them,
# reads the CPU rows of its hashrate table, and sets the all-thread rate against threads x the
# single-thread rate of the fast hash path (bench_zylhash_fast) and of the one-thread miner. As the
# clock of a core falls when all cores work, it also runs as many single-thread fast-path benchmarks
# at once, each its own process sharing nothing: the rate the miner would have if its threads cost
# each other nothing at all.
#   scripts/bench-miner.sh [seconds per run (default 20)] [cpu threads (default: online processors)]
# Environment: BUILD_DIR (default build/, built when missing); ROUNDS (default 1) pairs of runs, one
# thread then all threads, so that a machine shared with other work can be seen in the spread;
# JOB_INTERVAL (default 5) seconds between the pool's jobs, so that taking up jobs is measured too.
# Each run also reports how many processors other processes kept busy meanwhile.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-20}
threads=${2:-$(nproc)}
build=${BUILD_DIR:-build}
rounds=${ROUNDS:-1}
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

busy_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 }' /proc/stat; }
all_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $5 + $6 + $7 + $8 }' /proc/stat; }
own_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

# run_miner <cpu threads> <output file>: one timed run against a fresh pool. Appends
# "<file> <processors busy with other work>" to $workdir/runs.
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
  local busy0 all0 own0 busy1 all1 own1
  busy0=$(busy_ticks) all0=$(all_ticks) own0=$(($(own_ticks $miner_pid) + $(own_ticks $pool_pid)))
  sleep "$seconds"
  busy1=$(busy_ticks) all1=$(all_ticks) own1=$(($(own_ticks $miner_pid) + $(own_ticks $pool_pid)))
  echo "$2 $(awk -v b=$((busy1 - busy0)) -v o=$((own1 - own0)) -v a=$((all1 - all0)) -v n="$(nproc)" \
    'BEGIN { printf "%.2f", (a > 0) ? (b - o) / a * n : 0 }')" >>"$workdir/runs"
  kill -INT "$miner_pid" 2>/dev/null || true
  wait "$miner_pid" 2>/dev/null || true
  miner_pid=""
  stop_all
}

# run_independent <round>: $threads single-thread fast-path benchmarks at once, one process each.
run_independent() {
  local pids="" i
  for i in $(seq "$threads"); do
    "$build/bench/bench_zylhash_fast" --benchmark_filter="^BM_Fast/level:$level\$" --benchmark_min_time="$seconds" \
      --benchmark_format=json >"$workdir/independent$1-$i.json" 2>/dev/null &
    pids="$pids $!"
  done
  for i in $pids; do wait "$i"; done
}

"$build/bench/bench_zylhash_fast" --benchmark_filter='^BM_(Reference|Fast/.*)$' --benchmark_min_time=3 \
  --benchmark_format=json >"$workdir/single.json" 2>/dev/null
# The level the miner runs: the highest this CPU has, i.e. the last that ran without an error.
level=$(python3 -c 'import json, sys
runs = [b["name"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b["name"].startswith("BM_Fast/level:") and not b.get("error_occurred")]
print(runs[-1].split(":")[1])' "$workdir/single.json")
: >"$workdir/runs"
for round in $(seq "$rounds"); do
  [ "$threads" -gt 1 ] && run_miner 1 "$workdir/one$round.out"
  run_miner "$threads" "$workdir/all$round.out"
  [ "$threads" -gt 1 ] && run_independent "$round"
done

python3 - "$workdir/single.json" "$workdir/runs" "$threads" "$rounds" "$workdir" <<'EOF'
import json, re, sys
single_file, runs_file, threads, rounds, workdir = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
scale = {"H/s": 1, "KH/s": 1e3, "MH/s": 1e6, "GH/s": 1e9, "TH/s": 1e12}
others = dict(line.split() for line in open(runs_file))

def table_rate(path):
    rates = [float(v) * scale[u] for v, u in
             re.findall(r"\| CPU \t\t \| ([0-9.]+) +(TH/s|GH/s|MH/s|KH/s|H/s)", open(path).read())]
    steady = rates[2:-1]  # the first ticks hold connecting and the first job; the last is cut short
    if not steady:
        sys.exit(f"bench-miner: too few table rows in {path}; run longer")
    return sum(steady) / len(steady)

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
for r in range(1, rounds + 1):
    all_path = f"{workdir}/all{r}.out"
    total = table_rate(all_path)
    if threads == 1:
        print(f"round {r}: whole miner, 1 CPU thread: {total:,.0f} H/s, {100 * total / fast:.1f}% of the fast path"
              f" (other processes kept {others[all_path]} processors busy)")
        continue
    one_path = f"{workdir}/one{r}.out"
    one = table_rate(one_path)
    independent = sum(json.load(open(f"{workdir}/independent{r}-{i}.json"))["benchmarks"][0]["hashes/s"]
                      for i in range(1, threads + 1))
    print(f"round {r} (other processes kept {others[one_path]} and {others[all_path]} processors busy):")
    print(f"  whole miner, 1 CPU thread: {one:,.0f} H/s")
    print(f"  whole miner, {threads} CPU threads: {total:,.0f} H/s = {total / threads:,.0f} H/s per thread")
    print(f"  {threads} independent single-thread fast paths at once: {independent:,.0f} H/s")
    print(f"  scaling: {100 * total / (threads * fast):.1f}% of {threads} x the fast path, "
          f"{100 * total / (threads * one):.1f}% of {threads} x the one-thread miner, "
          f"{100 * total / independent:.1f}% of the independent fast paths")
EOF
