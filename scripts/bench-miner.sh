#!/usr/bin/env bash
# Whole-miner CPU rate: runs zylminer against the local test pool for a fixed time at a difficulty
# no hash meets (so no thread ever idles), reads the CPU rows of its hashrate table and reports hashes
# per second in all and per thread, next to the single-thread rate of the hash benchmark.
#   scripts/bench-miner.sh [seconds (default 20)] [cpu threads (default: online processors)]
# Uses the build in $BUILD_DIR (default build/), building it when it is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-20}
threads=${2:-$(nproc)}
build=${BUILD_DIR:-build}
if [ ! -x "$build/zylminer" ] || [ ! -x "$build/tests/zylhash-tool" ]; then
  mkdir -p "$build"
  bash scripts/build.sh "$build" >/dev/null
fi

workdir=$(mktemp -d)
pool_pid=""
miner_pid=""
finish() {
  for pid in $miner_pid $pool_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$workdir"
}
trap finish EXIT

python3 tests/pool/test_pool.py --port-file "$workdir/port" --difficulty 1e12 --max-seconds $((seconds + 60)) \
  --hash-tool "$build/tests/zylhash-tool" --quiet >"$workdir/pool.out" 2>&1 &
pool_pid=$!
for _ in $(seq 100); do [ -s "$workdir/port" ] && break; sleep 0.1; done
[ -s "$workdir/port" ] || { echo "bench-miner: the test pool did not start" >&2; cat "$workdir/pool.out" >&2; exit 1; }

"$build/zylminer" --stratum "stratum+tcp://127.0.0.1:$(cat "$workdir/port")" --cpu-threads "$threads" \
  --api-disabled >"$workdir/miner.out" 2>&1 &
miner_pid=$!
sleep "$seconds"
kill -INT "$miner_pid" 2>/dev/null || true
wait "$miner_pid" 2>/dev/null || true
miner_pid=""

# The first two ticks include connecting and the first job; the last may be cut short by the stop.
python3 - "$workdir/miner.out" "$threads" <<'EOF'
import re, sys
scale = {"H/s": 1, "KH/s": 1e3, "MH/s": 1e6, "GH/s": 1e9, "TH/s": 1e12}
rates = [float(v) * scale[u] for v, u in
         re.findall(r"\| CPU \t\t \| ([0-9.]+) +(TH/s|GH/s|MH/s|KH/s|H/s)", open(sys.argv[1]).read())]
threads = int(sys.argv[2])
steady = rates[2:-1]
if not steady:
    sys.exit("bench-miner: too few table rows; run longer")
total = sum(steady) / len(steady)
print(f"whole miner: {total:,.0f} H/s over {len(steady)} s with {threads} CPU threads "
      f"= {total / threads:,.0f} H/s per thread")
EOF

if [ -x "$build/bench/bench_zylhash" ]; then
  "$build/bench/bench_zylhash" --benchmark_filter=BM_CalculateProofOfWorkValue 2>/dev/null |
    awk '/BM_CalculateProofOfWorkValue/ { for (i = 1; i <= NF; i++) if ($i ~ /^hashes\/s=/) {
           sub("hashes/s=", "", $i); sub("/s$", "", $i); print "single hash, one thread: " $i " H/s (bench_zylhash)" } }'
fi
