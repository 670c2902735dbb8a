#!/usr/bin/env bash
# Runs a command on its own virtual X server (depth 24). The search for a free
# display starts at a random number so that test runs of several checkouts on
# one machine do not race for the same one. The server never resets: a test
# suite that closes its last connection must not leave the next suite's first
# connection to a server in the middle of a reset.
exec xvfb-run -a -n $((200 + RANDOM % 600)) -s "-noreset -screen 0 ${NIVRA_XVFB_SCREEN:-1280x720x24}" "$@"
