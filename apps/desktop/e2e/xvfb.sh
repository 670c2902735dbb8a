#!/usr/bin/env bash
# Runs a command on a virtual X server (depth 24) of its own, so that tests can
# run side by side. The server picks a free display itself and reports it on a
# pipe once it accepts clients (-displayfd): no two servers race for a number.
# Servers see each other's numbers through their abstract sockets, which are per
# network namespace: run this outside testing/offline (the command may run
# inside it; it then reaches the server through the socket file).
# The server never resets: a test suite that closes its last connection must
# not leave the next connection to a server in the middle of a reset. It is
# stopped, by its own pid, when the command ends; the command's status is kept.
set -euo pipefail
tmp=$(mktemp -d)
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap "exit 143" TERM INT HUP
mkfifo "$tmp/display"
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 "${NIVRA_XVFB_SCREEN:-1280x720x24}" \
  3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xvfb=$!
n=""
# Generous: the machine may be loaded.
read -r -t 60 n <"$tmp/display" || true
if ! [[ "$n" =~ ^[0-9]+$ ]]; then
  echo "xvfb.sh: the virtual X server reported no display within 60 s:" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi
status=0
DISPLAY=":$n" "$@" || status=$?
exit "$status"
