#!/usr/bin/env bash
# End to end with the real binary in a detached tmux against the standalone
# fake TWS: a file-size limit (ulimit -f) met while the order burst is written
# ends the program by SIGXFSZ, and the terminal is left usable: the normal
# screen, the cursor, canonical mode and echo. Before that, a SIGPIPE sent to
# the program ends nothing.
# Usage: file_size_limit_tmux_e2e.sh PATH_TO_HALVORAN_TUI PATH_TO_FAKE_TWS
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../toolkit/tmux_helper.sh"
source "$here/support/ibkr_tmux.sh"
binary="$1"
fake="$2"

# 256 KiB: the connect's own writes stay below it, the burst's rows do not.
IBKR_PROGRAM_LIMITS='ulimit -c 0; ulimit -f 256'
ibkr_start "$fake" "$binary" --status-burst 5000

tmux_send c
tmux_wait_for " CONNECTED" 30 || tmux_fail "no connection to the fake TWS"
tmux_wait_for "Equity 1012345.67" 10 || tmux_fail "the snapshot is not drawn"

shell_pid="$(tmux_query '#{pane_pid}')"
program_pid="$(pgrep -P "$shell_pid" | head -n 1)"
[ -n "$program_pid" ] || tmux_fail "no program process under the window's shell"
kill -PIPE "$program_pid"

# Still there after SIGPIPE: it answers keys. The order sets the burst off.
ibkr_buy_tsla 1

for _ in $(seq 1 2400); do
    [ -s "$work/home/program.exit" ] && break
    sleep 0.05
done
[ -s "$work/home/program.exit" ] || tmux_fail "the program did not end within 120 s of the burst"
status="$(cat "$work/home/program.exit")"
[ "$status" = $((128 + $(kill -l XFSZ))) ] || tmux_fail "the program ended with $status, not by SIGXFSZ"
[ "$(tmux_query '#{alternate_on}')" = 0 ] || tmux_fail "left on the alternate screen"
[ "$(tmux_query '#{cursor_flag}')" = 1 ] || tmux_fail "left with the cursor hidden"
tmux_wait_for "icanon" 5 || tmux_fail "no terminal mode line"
mode_line="$(tmux_capture | grep -E "icanon")"
# A key that arrived after the program restored the terminal is echoed at
# the front (^[ for the dialog's Escape); "-flag" is a flag that is off.
for flag in icanon echo isig icrnl; do
    grep -qE "(^|[^[:alnum:]-])$flag( |$)" <<<"$mode_line" || tmux_fail "left in raw mode: $mode_line"
done
# Bracketed paste is off again: a paste arrives as plain text.
tmux_paste "after-limit"
tmux_send Enter
tmux_wait_for "after-limit" 10 || tmux_fail "the terminal does not echo"
tmux_capture | grep -qF "200~" && tmux_fail "bracketed paste left on"
echo "file_size_limit_tmux_e2e: ok"
