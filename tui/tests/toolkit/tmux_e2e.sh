#!/usr/bin/env bash
# End-to-end check of the console back end in a real terminal (tmux): keys
# are decoded as the program expects, and the terminal is restored on exit.
# Usage: tmux_e2e.sh PATH_TO_TMUX_DEMO
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/tmux_helper.sh"
demo="$1"

expect_key() {
    local text="$1"
    shift
    tmux_send "$@"
    tmux_wait_for "last: $text" 10
}

check() {
    eval "$1" || tmux_fail "check failed: $1"
}

# After the demo, the same pane shows its exit status and the terminal mode,
# then echoes input so that a paste shows whether bracketed paste is off.
wrapper='"$0"; s=$?; echo "demo exit $s"; stty -a | tr " ;" "\n\n" | grep -xE -- "-?(icanon|echo|isig|icrnl)" | tr "\n" " "; echo; exec cat'

tmux_start 80 24 bash -c "$wrapper" "$demo"
tmux_wait_for "events: 0" 20
check '[ "$(tmux_query "#{alternate_on}")" = 1 ]'
check '[ "$(tmux_query "#{cursor_flag}")" = 0 ]'
check 'tmux_capture | grep -qF "┌ Demo ─"'
# Bright colours reach the terminal: white (97) for the value, dark gray (90)
# for the label, cyan (36) for the border.
styled="$(tmux_capture_styled)"
check 'grep -qE $'"'"'\e\[[0-9;]*97m'"'"' <<<"$styled"'
check 'grep -qE $'"'"'\e\[[0-9;]*90m'"'"' <<<"$styled"'
check 'grep -qE $'"'"'\e\[[0-9;]*36m'"'"' <<<"$styled"'

expect_key "Alt+1" M-1
expect_key "!" '!'
expect_key "Shift+X" X
expect_key "Ctrl+c" C-c
expect_key "Enter" Enter
expect_key "Ctrl+j" C-j
expect_key "Tab" Tab
expect_key "Shift+BackTab" BTab
expect_key "Shift+Up" S-Up
expect_key "Ctrl+Right" C-Right
expect_key "Home" Home
expect_key "End" End
expect_key "Delete" DC
expect_key "F1" F1
expect_key "F5" F5
expect_key "Esc" Escape
expect_key "Alt+Up" M-Up

# A paste with q inside is one event, and the program keeps running.
tmux_paste "xq!"
tmux_wait_for "last: Paste(3 bytes)" 10
check '[ "$(tmux_query "#{pane_dead}")" = 0 ]'

tmux_helper_tmux resize-window -t main -x 60 -y 20
tmux_wait_for "last: Resize(60x20)" 10
check 'tmux_capture | grep -qF "┌ Demo ─"'
tmux_helper_tmux resize-window -t main -x 80 -y 24

tmux_send q
tmux_wait_for "demo exit 0" 10
check '[ "$(tmux_query "#{alternate_on}")" = 0 ]'
check '[ "$(tmux_query "#{cursor_flag}")" = 1 ]'
tmux_wait_for "icanon" 5
mode_line="$(tmux_capture | grep -E "icanon")"
for flag in icanon echo isig icrnl; do
    check 'grep -qE "(^| )$flag( |$)" <<<"$mode_line"'
done
tmux_paste "after-paste"
tmux_send Enter
tmux_wait_for "after-paste" 10
check '! tmux_capture | grep -qF "200~"'
tmux_stop

# The error path restores the screen before the error text is printed.
tmux_start 80 24 bash -c "$wrapper" "$demo"
tmux_wait_for "events: 0" 20
tmux_send e
tmux_wait_for "demo exit 1" 10
check 'tmux_capture | grep -qF "TUI error: demo failure"'
check '[ "$(tmux_query "#{alternate_on}")" = 0 ]'
tmux_stop

# Signals: the guard restores the terminal, then the signal ends the program.
for sig in TERM HUP INT; do
    tmux_start 80 24 bash -c "$wrapper" "$demo"
    tmux_wait_for "events: 0" 20
    shell_pid="$(tmux_query "#{pane_pid}")"
    demo_pid="$(pgrep -P "$shell_pid" | head -n 1)"
    check '[ -n "$demo_pid" ]'
    kill "-$sig" "$demo_pid"
    tmux_wait_for "demo exit $((128 + $(kill -l "$sig")))" 10
    check '[ "$(tmux_query "#{alternate_on}")" = 0 ]'
    check '[ "$(tmux_query "#{cursor_flag}")" = 1 ]'
    tmux_wait_for "icanon" 5
    mode_line="$(tmux_capture | grep -E "icanon")"
    for flag in icanon echo isig icrnl; do
        check 'grep -qE "(^| )$flag( |$)" <<<"$mode_line"'
    done
    tmux_stop
done
echo "tmux end-to-end check passed"
