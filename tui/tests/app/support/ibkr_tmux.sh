# What the IBKR end-to-end scripts share. Source it after tmux_helper.sh.

# ibkr_start FAKE_TWS BINARY [FAKE_ARGS...]: the standalone fake TWS in the
# session's first window (stopping the tmux server stops it too), then the program in a
# second window with HOME under $work, configured for that fake, up to its
# first screen. Sets $port, $fake_pid and $log (the debug log).
# IBKR_PROGRAM_LIMITS: shell commands run before the program in its own shell
# (ulimit, say). After the program ends, its window shows "program exit N"
# (N also in $work/home/program.exit) and the terminal's line-discipline flags.
ibkr_start() {
    local fake="$1" binary="$2"
    shift 2
    tmux_scratch
    tmux_start 120 30 bash -c 'out="$1" pid="$2"; fake="$0"; shift 2; echo $$ >"$pid"; exec "$fake" "$@" >"$out" 2>&1' \
        "$fake" "$work/fake.out" "$work/fake.pid" "$@"
    ibkr_wait_port
    fake_pid="$(cat "$work/fake.pid")"
    ibkr_start_program "$binary"
}

# ibkr_wait_port: sets $port once the fake TWS writing to $work/fake.out listens.
ibkr_wait_port() {
    port=""
    for _ in $(seq 1 200); do
        port="$(sed -n 's/^fake TWS listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/fake.out" 2>/dev/null || true)"
        [ -n "$port" ] && break
        sleep 0.05
    done
    [ -n "$port" ] || tmux_fail "the fake TWS did not start: $(cat "$work/fake.out")"
}

# ibkr_start_program BINARY: the program in a new window of the running
# session, configured for the fake at $port, up to its first screen. Sets $log.
ibkr_start_program() {
    local binary="$1"
    cat >"$work/config.toml" <<TOML
[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "127.0.0.1:$port"

[tui]
refresh_ms = 50
TOML
    log="$work/home/debug.log"
    # The "[ibkr]" lines go to standard error, kept apart from the screen.
    local wrapper="${IBKR_PROGRAM_LIMITS:-:}; "'"$0" "$@" 2>"$HOME/stderr.txt"; s=$?; echo "$s" >"$HOME/program.exit"; echo "program exit $s"
        stty -a | tr " ;" "\n\n" | grep -xE -- "-?(icanon|echo|isig|icrnl)" | tr "\n" " "; echo; exec cat'
    tmux_helper_tmux new-window -t main env HOME="$work/home" APPDATA="$work/appdata" bash -c "$wrapper" \
        "$binary" --config "$work/config.toml" --debug-log "$log"
    tmux_wait_for "press c to connect" 20
}

# ibkr_buy_tsla N: a limit buy of 5 TSLA at 123.45, day order, from Order
# Entry, up to "Sent: Order N submitted" (N the fake's order number); the
# dialog is closed again.
ibkr_buy_tsla() {
    tmux_send b
    tmux_wait_for "Order Entry" 10 || tmux_fail "Order Entry did not open"
    tmux_send_text TSLA
    tmux_send Tab
    tmux_send_text 5
    tmux_send Tab
    tmux_send_text 123.45
    tmux_send Enter
    tmux_wait_for "Sent: Order $1 submitted" 10 || tmux_fail "order $1 was not sent"
    tmux_send Escape
}

# ibkr_connect WHAT: c, then the badge itself, with its leading blank
# ("DISCONNECTED" also holds "CONNECTED"), then the status. WHAT names the
# step in a failure.
ibkr_connect() {
    tmux_send c
    tmux_wait_for " CONNECTED" 30 || tmux_fail "$1: no connection to the fake TWS"
    tmux_wait_for "Connected to ibkr" 10 || tmux_fail "$1: no connected status"
}

# ibkr_disconnect WHAT: d, up to the badge.
ibkr_disconnect() {
    tmux_send d
    tmux_wait_for " DISCONNECTED" 10 || tmux_fail "$1: d did not disconnect"
}
