#!/usr/bin/env bash
# Export speed against the render-only loop (bench_export) on all cores and
# pinned to two, with the load average before each run.
# Usage: bench/export.sh [build-dev/bench/bench_export]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build-dev/bench/bench_export}
for cpus in "" "0,1"; do
  pin=(); [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  if [ -n "$cpus" ]; then echo "== pinned to cpus $cpus"; else echo "== all $(nproc) cores"; fi
  "${pin[@]}" "$bin"
done
