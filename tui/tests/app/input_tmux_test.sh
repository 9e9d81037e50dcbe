#!/usr/bin/env bash
# End to end with the real binary in a detached tmux: lines written to its
# standard error go to the debug log, not over the display; a paste whose text
# holds an end marker types nothing; an unfinished paste is dropped after a
# quiet second, and q quits again.
# Usage: input_tmux_test.sh PATH_TO_HALVORAN_TUI
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../toolkit/tmux_helper.sh"
binary="$1"

tmux_scratch
cat >"$work/config.toml" <<'TOML'
[broker]
base_url = "https://demo.dxtrade.example"

[tui]
refresh_ms = 50
TOML
log="$work/debug.log"

wrapper='"$0" "$@"; echo "program exit $?"; exec cat'
tmux_start 100 30 env HOME="$work/home" APPDATA="$work/appdata" bash -c "$wrapper" \
    "$binary" --config "$work/config.toml" --debug-log "$log"
tmux_wait_for "press c to connect" 20

# Bytes in one write, as a terminal sends them: tmux_bytes 'ESC [ 2 0 0 ~'.
tmux_bytes() {
    local hex=()
    for token in $1; do
        if [ "$token" = ESC ]; then hex+=(1b); else hex+=("$(printf '%02x' "'$token")"); fi
    done
    tmux_send -H "${hex[@]}"
}

# Standard error of the running program is a pipe into the debug log.
pid="$(pgrep -P "$(tmux_query '#{pane_pid}')" -x halvoran-tui)" || tmux_fail "no program process"
[[ "$(readlink "/proc/$pid/fd/2")" == pipe:* ]] || tmux_fail "standard error is $(readlink "/proc/$pid/fd/2")"
printf '[order] payload: from elsewhere\n' >"/proc/$pid/fd/2"
for _ in $(seq 100); do
    grep -qxF "[order] payload: from elsewhere" "$log" && break
    sleep 0.05
done
grep -qxF "[order] payload: from elsewhere" "$log" || tmux_fail "the line is not in the debug log"
! tmux_capture | grep -qF "payload" || tmux_fail "the line reached the display"

# Pasted "a ESC[201~ q": the q came with the paste and does not quit; d shows
# that keys typed afterwards still work. A d that shares a read with the
# paste goes with it, so d is typed until it shows.
tmux_bytes 'ESC [ 2 0 0 ~ a ESC [ 2 0 1 ~ q ESC [ 2 0 1 ~'
for _ in $(seq 30); do
    sleep 0.3
    [ "$(tmux_query '#{pane_dead}')" = 0 ] || tmux_fail "the pasted q ended the program"
    tmux_send d
    tmux_capture | grep -qF "Not connected" && break
done
tmux_wait_for "Not connected" 5 || tmux_fail "keys after the paste did not work"
[ "$(tmux_query '#{pane_dead}')" = 0 ] || tmux_fail "the pasted q ended the program"

# A paste start without an end: after a second without a byte, q quits.
tmux_bytes 'ESC [ 2 0 0 ~ b u y'
sleep 2.5
tmux_send q
tmux_wait_for "program exit 0" 10 || tmux_fail "q did not end the program after an unfinished paste"
echo "input_tmux_test: ok"
