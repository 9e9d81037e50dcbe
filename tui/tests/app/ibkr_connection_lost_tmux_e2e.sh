#!/usr/bin/env bash
# End to end with the real binary in a detached tmux: TWS going away while
# connected must show as a closed stream, never as a live connection. The
# standalone fake TWS ends its connections in order (SIGUSR1), resets them
# (SIGUSR2), and finally is killed; each time the screen says "Stream closed"
# within a few seconds, and d then c connect again while a TWS listens.
# Usage: ibkr_connection_lost_tmux_e2e.sh PATH_TO_HALVORAN_TUI PATH_TO_FAKE_TWS
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../toolkit/tmux_helper.sh"
source "$here/support/ibkr_tmux.sh"
binary="$1"
fake="$2"

ibkr_start "$fake" "$binary"

closed="Stream closed — press d, then c to reconnect"

ibkr_connect "first connect"
for how in USR1 USR2; do
    kill -s "$how" "$fake_pid"
    tmux_wait_for "$closed" 5 || tmux_fail "SIG$how: the lost connection was not shown"
    ibkr_disconnect "SIG$how"
    ibkr_connect "reconnect after SIG$how"
done

# TWS killed: the stream closes, and a new connect finds nothing listening.
kill -s KILL "$fake_pid"
tmux_wait_for "$closed" 5 || tmux_fail "TWS killed: the lost connection was not shown"
ibkr_disconnect "TWS killed"
tmux_send c
tmux_wait_for "Connection failed: " 30 || tmux_fail "TWS killed: the reconnect did not fail"
# The status line is cut at the screen's width; the debug log has it whole.
grep -qF "Connection refused — is TWS/Gateway running and accepting API connections?" "$log" ||
    tmux_fail "TWS killed: no refusal with its hint in the debug log"

tmux_send q
tmux_wait_for "program exit 0" 10 || tmux_fail "q did not end the program with exit code 0"
echo "ibkr_connection_lost_tmux_e2e: ok"
