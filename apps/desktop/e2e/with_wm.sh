#!/usr/bin/env bash
# Runs a command with a window manager (openbox) on the current X display. Only
# the tests that need one use it: without a window manager an X window is
# never iconified. Openbox gets a scratch home, so nothing of the user's is
# read or written, and it is stopped (by its own pid) when the command ends.
set -euo pipefail
scratch=$(mktemp -d)
XDG_CONFIG_HOME=$scratch XDG_CACHE_HOME=$scratch XDG_DATA_HOME=$scratch HOME=$scratch \
  openbox --sm-disable >"$scratch/openbox.log" 2>&1 &
wm=$!
stop() {
  kill "$wm" 2>/dev/null || true
  wait "$wm" 2>/dev/null || true
  rm -rf "$scratch"
}
trap stop EXIT
# Ready once it has announced itself on the root window (generous: the machine
# may be loaded). Its log is shown when it does not get there.
/usr/bin/python3 - "$wm" <<'EOF' || { cat "$scratch/openbox.log" >&2; exit 1; }
import sys, time
from Xlib import X, display
wm = int(sys.argv[1])
d = display.Display()
check = d.intern_atom("_NET_SUPPORTING_WM_CHECK")
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    if d.screen().root.get_full_property(check, X.AnyPropertyType):
        sys.exit(0)
    try:
        with open(f"/proc/{wm}/stat") as f:
            ended = f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        ended = True
    if ended:
        sys.exit("with_wm: openbox ended before it managed the display")
    time.sleep(0.05)
sys.exit("with_wm: openbox did not manage the display within 60 s")
EOF
"$@"
