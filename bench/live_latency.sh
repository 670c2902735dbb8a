#!/usr/bin/env bash
# Receive-to-present time of live notes (a test device playing 20 notes a
# second, the window at its 60 Hz clock) on all cores and pinned to two, on a
# virtual X server.
# Usage: bench/live_latency.sh [build-dev/bench/live_latency] [seconds per run]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build-dev/bench/live_latency}
secs=${2:-16}
[ -n "${NIVRA_BENCH_SMOKE:-}" ] && secs=2
for cpus in "" "0,1"; do
  pin=(); [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  if [ -n "$cpus" ]; then where="pinned to cpus $cpus"; else where="all $(nproc) cores"; fi
  echo "$where, load average $(cut -d' ' -f1-3 /proc/loadavg):"
  MESA_GL_VERSION_OVERRIDE=3.3 xvfb-run -a -s '-screen 0 1280x720x24' "${pin[@]}" "$bin" "$secs"
done
