#!/usr/bin/env bash
# End to end with the real binary in a detached tmux: Ctrl+C starts a connect
# like c and does not end the program, a broker that cannot be reached shows
# "Connection failed: …", d without a connection says so, q ends with 0.
# Usage: connect_tmux_e2e.sh PATH_TO_HALVORAN_TUI
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../toolkit/tmux_helper.sh"
binary="$1"

tmux_scratch
cat >"$work/config.toml" <<'TOML'
[broker]
base_url = "https://127.0.0.1:9"

[tui]
refresh_ms = 50
TOML
log="$work/home/debug.log"

wrapper='"$0" "$@"; echo "program exit $?"; exec cat'
tmux_start 120 30 env HOME="$work/home" APPDATA="$work/appdata" bash -c "$wrapper" \
    "$binary" --config "$work/config.toml" --debug-log "$log"
tmux_wait_for "press c to connect" 20

# Ctrl+C reaches the program as a key (raw mode), not as a signal.
tmux_send C-c
tmux_wait_for "Connection failed: " 60 || tmux_fail "Ctrl+C did not start a connect"
[ "$(tmux_query '#{pane_dead}')" = 0 ] || tmux_fail "Ctrl+C ended the program"
[[ "$(tmux_capture | head -n 1)" == *" DISCONNECTED"* ]] || tmux_fail "badge after a failed connect"

tmux_send d
tmux_wait_for "Not connected" 10 || tmux_fail "d without a connection"

tmux_send c
tmux_wait_for "Connection failed: " 60 || tmux_fail "c did not start a connect"

tmux_send q
tmux_wait_for "program exit 0" 10 || tmux_fail "q did not end the program with exit code 0"
[ "$(grep -c '^connection failed: ' "$log")" -eq 2 ] || tmux_fail "expected two failed connects in the debug log"
[ "$(tail -n 1 "$log")" = "disconnecting" ] || tmux_fail "last debug-log line: $(tail -n 1 "$log")"
echo "connect_tmux_e2e: ok"
