#!/usr/bin/env bash
# Frames per second of the window on the demo piece, as the program's own
# "frames:" line reports them: 960x540 and fullscreen on a 1920x1080 virtual
# screen, bloom and particles on and off, on all cores and pinned to two.
# With TARVO_PANEL=1 in the environment every run has the settings window open.
# Usage: bench/window_fps.sh [build-run/apps/desktop/desktop] [seconds per run]
# (the default is the binary scripts/run builds)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build-run/apps/desktop/desktop}
secs=${2:-6}
[ -n "${NIVRA_BENCH_SMOKE:-}" ] && secs=3
run() {  # label, cpu list or "", extra env...
  local label=$1 cpus=$2; shift 2
  local home; home=$(mktemp -d)
  # Saved settings: the settings window starts closed (TARVO_PANEL=1 from the caller opens it).
  mkdir -p "$home/nivra"; printf 'preset = "default"\n' > "$home/nivra/settings.toml"
  local pin=(); [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  env HOME="$home" XDG_CONFIG_HOME="$home" MESA_GL_VERSION_OVERRIDE=3.3 SDL_AUDIODRIVER=dummy "$@" \
    timeout -s TERM "$secs" "${pin[@]}" "$bin" assets/demo.mid 2> "$home/log" || true
  # Skip the first line (start-up), report the median of the rest.
  local fps; fps=$(grep -o 'frames: .*(\([0-9.]*\)/s)' "$home/log" | sed 's/.*(\([0-9.]*\)\/s)/\1/' | tail -n +2 | sort -n)
  local cpu; cpu=$(grep -o 'cpu p50 [0-9.]*' "$home/log" | tail -1)
  local n; n=$(echo "$fps" | grep -c . || true)
  echo "$label: median $(echo "$fps" | sed -n "$(( (n + 1) / 2 ))p")/s over $n lines; last $cpu ms"
  rm -rf "$home"
}
for cpus in "" "0,1"; do
  where=${cpus:+pinned to cpus $cpus}; where=${where:-all $(nproc) cores}
  for fx in "on" "off"; do
    run "960x540, bloom+particles $fx, $where" "$cpus" TARVO_BLOOM=$fx TARVO_PARTICLES=$fx
    run "fullscreen 1920x1080, bloom+particles $fx, $where" "$cpus" TARVO_BLOOM=$fx TARVO_PARTICLES=$fx TARVO_FULLSCREEN=1
  done
done
