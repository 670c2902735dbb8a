#!/usr/bin/env bash
# Export speed against the render-only loop (bench_export) on all cores and
# pinned to two, with the load average before each run.
# Usage: bench/export.sh [PATH/TO/bench_export]
# Without an argument it builds bench_export first, in build-bench/ (Release;
# a folder of its own, as scripts/test builds build/ with other settings).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-}
if [ -z "$bin" ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIVRA_BENCH=ON >/dev/null
  cmake --build build-bench -j "$(nproc)" --target bench_export
  bin=build-bench/bench/bench_export
fi
for cpus in "" "0,1"; do
  pin=(); [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  if [ -n "$cpus" ]; then echo "== pinned to cpus $cpus"; else echo "== all $(nproc) cores"; fi
  "${pin[@]}" "$bin"
done
