# Drives a program inside a private, detached tmux server, for end-to-end
# tests that need a real terminal but run in CI without one. Source it:
#
#   source tui/tests/toolkit/tmux_helper.sh
#   tmux_start 100 30 /path/to/program --flag     # fixed-size session
#   tmux_wait_for "Ready" 10                      # text on screen, or fail
#   tmux_send q                                   # tmux key names
#   tmux_send_text 'a b!'                         # literal text
#   tmux_paste 'pasted'                           # bracketed paste if enabled
#   tmux_capture                                  # screen as plain text
#   tmux_capture_styled                           # with SGR sequences
#   status=$(tmux_wait_exit 10)                   # exit status of the program
#   tmux_query '#{alternate_on}'                  # any tmux format
#   tmux_scratch                                  # $work with home/ and appdata/
#   tmux_fail "message"                           # says why, shows the screen, exits 1
#
# Each start gets its own server, whose socket and configuration live in a
# temporary folder of their own, removed when the server stops: a killed
# server leaves its socket behind, and none may pile up in the system's tmux
# folder. The helper owns the EXIT trap: on a failing exit it prints the last
# lines of every log in the scratch folder, then it stops the server and
# removes the folder, so scripts set no trap of their own (one would replace
# the other; a script that must, calls tmux_helper_exit "$status" from it). Functions return
# non-zero on failure after printing why and the screen to stderr.

TMUX_HELPER_DIR=""
TMUX_HELPER_SCRATCH=""

# tmux_print_logs: the last lines of every text file in the scratch folder
# (debug log, standard error, fake servers, keyring), so a failure says more
# than its screen after the folder is gone.
tmux_print_logs() {
    [ -n "$TMUX_HELPER_SCRATCH" ] && [ -d "$TMUX_HELPER_SCRATCH" ] || return 0
    local file
    while IFS= read -r -d '' file; do
        # grep -I counts a binary file (orders.db) as no match.
        grep -Iq . "$file" 2>/dev/null || continue
        echo "---- last lines of ${file#"$TMUX_HELPER_SCRATCH"/} ----" >&2
        tail -n "${TMUX_HELPER_LOG_LINES:-40}" "$file" >&2 || true
    done < <(find "$TMUX_HELPER_SCRATCH" -type f -size +0 -print0 2>/dev/null | sort -z)
    echo "---- end of logs ----" >&2
}

# tmux_helper_exit [STATUS]: the exit work; STATUS defaults to the status the
# script is ending with, and a failing one prints the logs first.
tmux_helper_exit() {
    local status="${1:-$?}"
    [ "$status" -eq 0 ] || tmux_print_logs
    tmux_stop
    if [ -n "$TMUX_HELPER_SCRATCH" ]; then
        rm -rf "$TMUX_HELPER_SCRATCH"
        TMUX_HELPER_SCRATCH=""
    fi
}
trap tmux_helper_exit EXIT

# tmux_scratch: sets $work to a new folder holding home/ and appdata/,
# removed on exit.
tmux_scratch() {
    work="$(mktemp -d)"
    TMUX_HELPER_SCRATCH="$work"
    mkdir -p "$work/home" "$work/appdata"
}

tmux_helper_tmux() {
    tmux -S "$TMUX_HELPER_DIR/socket" "$@"
}

tmux_stop() {
    if [ -n "$TMUX_HELPER_DIR" ]; then
        tmux -S "$TMUX_HELPER_DIR/socket" kill-server >/dev/null 2>&1 || true
        rm -rf "$TMUX_HELPER_DIR"
        TMUX_HELPER_DIR=""
    fi
}

# tmux_start COLUMNS ROWS COMMAND [ARGS...]
# TMUX_HELPER_TERM sets TERM inside the pane (default tmux-256color).
tmux_start() {
    local cols="$1" rows="$2"
    shift 2
    command -v tmux >/dev/null 2>&1 || { echo "tmux_helper: tmux is not installed" >&2; return 1; }
    tmux_stop
    TMUX_HELPER_DIR="$(mktemp -d)"
    cat >"$TMUX_HELPER_DIR/tmux.conf" <<CONF
set -g status off
set -g remain-on-exit on
set -sg escape-time 0
set -g history-limit 0
set -g default-terminal "${TMUX_HELPER_TERM:-tmux-256color}"
CONF
    local cmd
    printf -v cmd '%q ' "$@"
    tmux -S "$TMUX_HELPER_DIR/socket" -f "$TMUX_HELPER_DIR/tmux.conf" new-session -d -s main -x "$cols" -y "$rows" "$cmd" ||
        { echo "tmux_helper: could not start tmux" >&2; return 1; }
}

tmux_send() { tmux_helper_tmux send-keys -t main "$@"; }
tmux_send_text() { tmux_helper_tmux send-keys -t main -l -- "$1"; }

tmux_paste() {
    tmux_helper_tmux set-buffer -b helper -- "$1" && tmux_helper_tmux paste-buffer -p -d -b helper -t main
}

tmux_capture() { tmux_helper_tmux capture-pane -p -t main; }
tmux_capture_styled() { tmux_helper_tmux capture-pane -p -e -t main; }
tmux_query() { tmux_helper_tmux display-message -p -t main "$1"; }

tmux_helper_fail() {
    echo "tmux_helper: $1" >&2
    echo "---- screen ----" >&2
    tmux_capture >&2 || true
    echo "----------------" >&2
    return 1
}

# tmux_fail MESSAGE: prints it with the screen and ends the script.
tmux_fail() {
    echo "$(basename "$0"): $1" >&2
    tmux_capture >&2 || true
    exit 1
}

# tmux_wait_for TEXT [SECONDS]: waits until TEXT (fixed string) is on screen.
tmux_wait_for() {
    local text="$1" limit="${2:-10}"
    local deadline=$((SECONDS + limit))
    while [ "$SECONDS" -le "$deadline" ]; do
        if tmux_capture 2>/dev/null | grep -qF -- "$text"; then return 0; fi
        sleep 0.05
    done
    tmux_helper_fail "timed out after ${limit}s waiting for: $text"
}

# tmux_wait_gone TEXT [SECONDS]: waits until TEXT is no longer on screen.
tmux_wait_gone() {
    local text="$1" limit="${2:-10}"
    local deadline=$((SECONDS + limit))
    while [ "$SECONDS" -le "$deadline" ]; do
        if ! tmux_capture 2>/dev/null | grep -qF -- "$text"; then return 0; fi
        sleep 0.05
    done
    tmux_helper_fail "timed out after ${limit}s; still on screen: $text"
}

# tmux_wait_exit [SECONDS]: waits for the program to end and prints its exit
# status (128+N when a signal N ended it).
tmux_wait_exit() {
    local limit="${1:-10}"
    local deadline=$((SECONDS + limit))
    while [ "$SECONDS" -le "$deadline" ]; do
        if [ "$(tmux_query '#{pane_dead}')" = "1" ]; then
            local status signal
            status="$(tmux_query '#{pane_dead_status}')"
            signal="$(tmux_query '#{pane_dead_signal}' 2>/dev/null || true)"
            if [ -z "$status" ] && [ -n "$signal" ]; then status=$((128 + signal)); fi
            echo "$status"
            return 0
        fi
        sleep 0.05
    done
    tmux_helper_fail "timed out after ${limit}s waiting for the program to end"
}
