#!/usr/bin/env bash
# End to end with the real binary in a detached tmux: the first frame, a
# resize redrawn cleanly, q leaving the alternate screen with exit code 0,
# and the debug log ending in "disconnecting".
# Usage: tmux_e2e.sh PATH_TO_HALVORAN_TUI
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../toolkit/tmux_helper.sh"
binary="$1"

tmux_scratch
cat >"$work/config.toml" <<'TOML'
[broker]
base_url = "https://demo.dxtrade.example"

[tui]
refresh_ms = 100
TOML
log="$work/home/logs/debug.log"

# The pane keeps its content after the program ends and then shows its exit
# status, so both the restored screen and the code can be read.
wrapper='"$0" "$@"; echo "program exit $?"; exec cat'
tmux_start 100 30 env HOME="$work/home" APPDATA="$work/appdata" bash -c "$wrapper" \
    "$binary" --config "$work/config.toml" --debug-log "~/logs/debug.log"

tmux_wait_for "press c to connect" 20
[ "$(tmux_query '#{alternate_on}')" = 1 ] || tmux_fail "not on the alternate screen"
[ "$(tmux_query '#{cursor_flag}')" = 0 ] || tmux_fail "cursor is visible while running"

screen="$(tmux_capture)"
line() { sed -n "$1p" <<<"$screen"; }
[[ "$(line 1)" == " dxTrade   press c to connect   DISCONNECTED"* ]] || tmux_fail "title bar: $(line 1)"
[[ "$(line 3)" == "│  Equity --     BP --     Open P&L --"* ]] || tmux_fail "metrics: $(line 3)"
[[ "$(line 6)" == "  navigate to a position or order — that symbol becomes active for hotkeys"* ]] ||
    tmux_fail "quote strip: $(line 6)"
[[ "$(line 7)" == "┌ Positions (0) — Tab:switch ─"* ]] || tmux_fail "positions: $(line 7)"
grep -qF "┌ Orders (0) ─" <<<"$screen" || tmux_fail "orders table"
[[ "$(line 30)" == " c:connect  Esc:config  q:quit"*"v0.9.137 (f9f35c45)" ]] || tmux_fail "footer: $(line 30)"
# Colours reach the terminal: the red badge background (41) and the cyan border (36).
styled="$(tmux_capture_styled)"
grep -qE $'\e\\[[0-9;]*41m' <<<"$styled" || tmux_fail "no red background"
grep -qE $'\e\\[[0-9;]*36m' <<<"$styled" || tmux_fail "no cyan"

# The footer as drawn at a width: help left, version right.
footer_at() {
    local help=" c:connect  Esc:config  q:quit" version="v0.9.137 (f9f35c45) "
    printf '%s%*s%s' "$help" $(($1 - ${#help} - ${#version})) "" "${version% }"
}

# Smaller, then larger again: every frame fills the new size, nothing stale.
tmux_helper_tmux resize-window -t main -x 60 -y 16
tmux_wait_for "$(footer_at 60)" 10 || tmux_fail "footer not redrawn at 60 columns"
screen="$(tmux_capture)"
[ "$(wc -l <<<"$screen")" -eq 16 ] || tmux_fail "expected 16 rows"
[[ "$(line 2)" == "┌"*"┐" ]] || tmux_fail "metrics box not 60 wide: $(line 2)"
tmux_helper_tmux resize-window -t main -x 120 -y 32
tmux_wait_for "$(footer_at 120)" 10 || tmux_fail "footer not redrawn at 120 columns"
screen="$(tmux_capture)"
[ "$(line 2 | wc -m)" -eq 121 ] || tmux_fail "metrics box line is not 120 wide: $(line 2)"
[[ "$(line 2)" == "┌"*"┐" ]] || tmux_fail "metrics box corner: $(line 2)"
[ "$(grep -c "DISCONNECTED" <<<"$screen")" -eq 1 ] || tmux_fail "stale title bar"
[ "$(grep -c "c:connect" <<<"$screen")" -eq 1 ] || tmux_fail "stale footer"

# Key releases and the like do nothing; q quits.
tmux_send q
tmux_wait_for "program exit 0" 10 || tmux_fail "q did not end the program with exit code 0"
[ "$(tmux_query '#{alternate_on}')" = 0 ] || tmux_fail "still on the alternate screen"
[ "$(tmux_query '#{cursor_flag}')" = 1 ] || tmux_fail "cursor still hidden"
[ -f "$log" ] || tmux_fail "no debug log at $log"
[ "$(tail -n 1 "$log")" = "disconnecting" ] || tmux_fail "last debug-log line: $(tail -n 1 "$log")"
echo "tmux_e2e: ok"
