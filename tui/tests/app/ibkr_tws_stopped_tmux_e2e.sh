#!/usr/bin/env bash
# End to end with the real binary in a detached tmux: a TWS that stops
# answering but keeps its connection (SIGSTOP) must not look healthy. The
# status says so once the positions poll goes unanswered, with the time of
# the positions still shown; SIGCONT brings "answering again". d and c work
# while TWS is stopped (the stalled connect is stopped by d) and after.
# Real time: the program's own poll interval (10 s) and bound (30 s).
# Usage: ibkr_tws_stopped_tmux_e2e.sh PATH_TO_HALVORAN_TUI PATH_TO_FAKE_TWS
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../toolkit/tmux_helper.sh"
source "$here/support/ibkr_tmux.sh"
binary="$1"
fake="$2"

# The fake runs outside tmux: the tmux server continues a stopped pane
# process at once. It is continued and ended on every way out.
tmux_scratch
"$fake" >"$work/fake.out" 2>&1 &
fake_pid=$!
trap 'kill -s CONT "$fake_pid" 2>/dev/null || true; kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" || true
      tmux_helper_exit' EXIT
tmux_start 120 30 sleep infinity
ibkr_wait_port
ibkr_start_program "$binary"

ibkr_connect "first connect"
kill -s STOP "$fake_pid"
tmux_wait_for "TWS is not answering — positions from " 60 || tmux_fail "SIGSTOP: the silence was not shown"
# The list, the badge and the connection stay as they were.
tmux_capture | grep -qF " CONNECTED" || tmux_fail "SIGSTOP: the badge changed"
tmux_capture | grep -qF "MSFT" || tmux_fail "SIGSTOP: the positions list went"
kill -s CONT "$fake_pid"
tmux_wait_for "TWS is answering again" 30 || tmux_fail "SIGCONT: the return was not shown"
[ "$(grep -cxF "tws not answering" "$log")" = 1 ] || tmux_fail "the silence was said more than once"

# d, then c while TWS is stopped: the connect stalls and d stops it.
kill -s STOP "$fake_pid"
ibkr_disconnect "d while stopped"
tmux_send c
tmux_wait_for "CONNECTING" 10 || tmux_fail "c while stopped: no connecting badge"
ibkr_disconnect "d during the stalled connect"
kill -s CONT "$fake_pid"
ibkr_connect "c after TWS resumed"
ibkr_disconnect "d after TWS resumed"
ibkr_connect "c again after TWS resumed"

tmux_send q
tmux_wait_for "program exit 0" 10 || tmux_fail "q did not end the program with exit code 0"
echo "ibkr_tws_stopped_tmux_e2e: ok"
