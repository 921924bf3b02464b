#!/usr/bin/env bash
# Builds zylminer and runs it. With arguments, they are passed to zylminer as they stand
# (for example: -o stratum+tcp://pool.example:3333 -u WALLET). With none, the bundled test
# pool is started on 127.0.0.1 and the miner mines against it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
mkdir -p build
bash scripts/build.sh build >/dev/null
if [ $# -gt 0 ]; then
  exec build/zylminer "$@"
fi
exec build/zylminer
