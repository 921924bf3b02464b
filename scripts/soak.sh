#!/usr/bin/env bash
# Soak run: the miner against the test pool on 127.0.0.1, which drops every connection after a few
# seconds, for a given time. Every minute it prints the miner's resident memory (RSS) and thread count
# with the share counters of the API and the pool; at the end it fails when either figure grew.
#   soak.sh [minutes]      (default 30; not part of CI)
# SOAK_DROP_SECONDS (default 4), SOAK_DROP_MODE (close, reset or mid-line; default close),
# SOAK_CPU_THREADS (default 2) and SOAK_BUILD (default build) adjust it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

minutes=${1:-30}
drop=${SOAK_DROP_SECONDS:-4}
drop_mode=${SOAK_DROP_MODE:-close}
threads=${SOAK_CPU_THREADS:-2}
build=${SOAK_BUILD:-build}
mkdir -p "$build"
bash scripts/build.sh "$build" >/dev/null

work=$(mktemp -d)
pool_pid=""
miner_pid=""
finish() {
  for pid in $miner_pid $pool_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap finish EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

seconds=$((minutes * 60))
python3 tests/pool/test_pool.py --host 127.0.0.1 --port 0 --port-file "$work/port" --quiet \
  --difficulty 1e-6 --job-interval 1.5 --drop-after "$drop" --drop-mode "$drop_mode" --max-seconds $((seconds + 120)) \
  --stats-file "$work/pool-stats" --hash-tool "$build/tests/zylhash-tool" >"$work/pool.out" 2>&1 &
pool_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
[ -s "$work/port" ] || { cat "$work/pool.out" >&2; echo "soak: the test pool did not start" >&2; exit 1; }

api_port=$(free_port)
"$build/zylminer" --stratum "stratum+tcp://127.0.0.1:$(cat "$work/port")" --user soak-worker \
  --cpu-threads "$threads" --disable-gpu --api-port "$api_port" >"$work/miner.out" 2>"$work/miner.err" &
miner_pid=$!

status_field() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$miner_pid/status"; }
api_accepted() {
  curl -s --max-time 2 "http://127.0.0.1:$api_port/gpu" |
    python3 -c 'import json, sys; print(sum(json.load(sys.stdin)["shares"]["accepted"]))' 2>/dev/null || echo "?"
}

echo "soak: $minutes min, pool drops every ${drop}s ($drop_mode), $threads CPU threads, miner pid $miner_pid"
printf '%-8s %-10s %-8s %-6s %-12s %-14s %-12s\n' minute rss_kib threads fds connections pool_accepted \
  api_accepted
rss_samples=()
thread_samples=()
fd_samples=()
for minute in $(seq 1 "$minutes"); do
  sleep 60
  if ! kill -0 "$miner_pid" 2>/dev/null; then
    wait "$miner_pid" && rc=0 || rc=$?
    miner_pid=""
    echo "soak: the miner ended (status $rc) in minute $minute" >&2
    tail -n 30 "$work/miner.out" >&2
    exit 1
  fi
  rss=$(status_field VmRSS)
  count=$(status_field Threads)
  fds=$(find "/proc/$miner_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
  stats=$(cat "$work/pool-stats" 2>/dev/null || echo "? ?")
  printf '%-8s %-10s %-8s %-6s %-12s %-14s %-12s\n' "$minute" "$rss" "$count" "$fds" ${stats} "$(api_accepted)"
  rss_samples+=("$rss")
  thread_samples+=("$count")
  fd_samples+=("$fds")
done

# Flat: RSS stays within 10% (at least 4 MiB) of the first minute's sample, the thread count never
# exceeds the miner threads plus main, receive, display and API, and open descriptors never exceed the
# first sample by more than the one socket that may be in the middle of a reconnect.
verdict=0
first_rss=${rss_samples[0]}
limit=$((first_rss + (first_rss / 10 > 4096 ? first_rss / 10 : 4096)))
for rss in "${rss_samples[@]}"; do
  [ "$rss" -le "$limit" ] || { echo "soak: RSS grew to $rss KiB (first $first_rss KiB)" >&2; verdict=1; }
done
max_threads=$((threads + 4))
for count in "${thread_samples[@]}"; do
  [ "$count" -le "$max_threads" ] || { echo "soak: $count threads (at most $max_threads expected)" >&2; verdict=1; }
done
max_fds=$((fd_samples[0] + 1))
for fds in "${fd_samples[@]}"; do
  [ "$fds" -le "$max_fds" ] || { echo "soak: $fds open descriptors (first ${fd_samples[0]})" >&2; verdict=1; }
done
echo "soak: rss first ${first_rss} KiB, last ${rss_samples[-1]} KiB; threads ${thread_samples[*]}; fds ${fd_samples[*]}"
[ "$verdict" -eq 0 ] && echo "soak: flat" || echo "soak: NOT flat"
exit "$verdict"
