#!/usr/bin/env bash
# Builds zylminer and runs it. With arguments, they are passed to zylminer as they stand
# (for example: --stratum stratum+tcp://pool.example:3333 --user WALLET). With none, the bundled
# test pool is started on 127.0.0.1 and the miner mines against it until Ctrl-C; the pool is
# stopped when the miner ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
mkdir -p build
bash scripts/build.sh build >/dev/null
if [ $# -gt 0 ]; then
  exec build/zylminer "$@"
fi

workdir=$(mktemp -d)
pool_pid=""
stop_pool() {
  if [ -n "$pool_pid" ] && kill -0 "$pool_pid" 2>/dev/null; then
    kill "$pool_pid" 2>/dev/null || true
    wait "$pool_pid" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap stop_pool EXIT

pool_log=build/test-pool.log
# A share takes about difficulty x 2^32 hashes: 6e-4 is one every 3 s at 900 KH/s. Every thread leaves
# a job at its first share, so the pool sends the next one at once; otherwise the threads would idle
# until the next timed job and the table would show that idling instead of the rate.
python3 tests/pool/test_pool.py --host 127.0.0.1 --port 0 --port-file "$workdir/port" \
  --difficulty 6e-4 --job-interval 20 --job-on-share --max-seconds 604800 \
  --hash-tool build/tests/zylhash-tool >"$pool_log" 2>&1 &
pool_pid=$!
for _ in $(seq 100); do
  [ -s "$workdir/port" ] && break
  kill -0 "$pool_pid" 2>/dev/null || { cat "$pool_log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$workdir/port" ] || { echo "run.sh: the test pool did not start" >&2; exit 1; }
port=$(cat "$workdir/port")
echo "run.sh: test pool listening on 127.0.0.1:$port (its log: $pool_log); Ctrl-C stops both"

status=0
build/zylminer --stratum "stratum+tcp://127.0.0.1:$port" --user local-test-worker || status=$?
exit "$status"
