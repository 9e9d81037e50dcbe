#!/usr/bin/env bash
# End to end with the real binary in a detached tmux against the standalone
# fake dxTrade server: connect, the paper account and its positions drawn, a
# limit_buy hotkey priced from the quote reaching the server as the expected
# order JSON, the ORDERS update the server pushes drawn and written to
# orders.db; then the server breaks the stream (a frame that is not UTF-8,
# then silence on an open connection), which must be reported within
# seconds, d and c connect again, then d and q. The credentials sit in a private keyring on a
# private session bus, so the user's own keyring is never touched.
# Usage: dxtrade_tmux_e2e.sh PATH_TO_HALVORAN_TUI PATH_TO_FAKE_DXTRADE
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

if [ "${3:-}" != "--inside" ]; then
  exec dbus-run-session -- "$0" "$1" "$2" --inside
fi

source "$here/../toolkit/tmux_helper.sh"
source "$here/support/dxtrade_tmux.sh"
binary="$1"
fake="$2"
dxtrade_session

# One quote only (the snapshot's), so the hotkey's price is known: AAPL ask 187.21.
requests="$work/requests.log"
dxtrade_fake_start "$fake" --quote-interval-ms 3600000 --request-log "$requests"

cat >"$work/config.toml" <<TOML
[broker]
base_url = "$base_url/"
username = "demo"
password = "demo-password"

[account]
id = "DEMO-PAPER-1"

[tui]
refresh_ms = 50

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 1.0
TOML
log="$work/home/debug.log"

wrapper='"$0" "$@" 2>"$HOME/stderr.log"; echo "program exit $?"; exec cat'
tmux_start 140 36 bash -c "$wrapper" "$binary" --config "$work/config.toml" --debug-log "$log"
tmux_wait_for "press c to connect" 20
grep -q 'password' "$work/config.toml" && tmux_fail "the password stayed in the configuration file"

tmux_send c
tmux_wait_for "DEMO1  PAPER" 60 || tmux_fail "the account was not drawn"
tmux_wait_for "TSLA" 20 || tmux_fail "the positions were not drawn"
screen="$(tmux_capture)"
[[ "$screen" == *"AAPL"* ]] || tmux_fail "AAPL position missing"

# Selecting the first position (AAPL) makes it the active symbol; the
# hotkey then buys AAPL at its ask.
tmux_send j
tmux_wait_for "TSLA  Bid" 20 || tmux_fail "no quote line after j"
tmux_send k
tmux_wait_for "AAPL  Bid 187.19  Ask 187.21" 20 || tmux_fail "no AAPL quote once AAPL was selected"
tmux_send '!'
for _ in $(seq 1 100); do
  grep -q '^POST /api/orders/single ' "$requests" && break
  sleep 0.1
done
grep -q '^POST /api/orders/single ' "$requests" || tmux_fail "no order reached the server"
order="$(grep '^POST /api/orders/single ' "$requests" | head -n 1 | cut -d' ' -f3-)"
expected='^\{"accountId":"DEMO-PAPER-1","additionalParameters":\{"DXBRO_ROUTING":"SMART"\},"legs":\[\{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"\}\],"limitPrice":187\.21,"orderSide":"BUY","orderType":"LIMIT","quantity":1,"requestId":"gwt-uid-[1-9][0-9]{3}-[^"]*","timeInForce":"DAY"\}$'
[[ "$order" =~ $expected ]] || tmux_fail "order JSON: $order"
grep -q '^POST /api/prospectiveMetrics/orders/single ' "$requests" || tmux_fail "no pre-check"
# With a debug log open the always-shown "[order]" lines are made and land there.
for _ in $(seq 1 50); do
  grep -q '^\[order\] POST .*/api/orders/single (order)$' "$log" 2>/dev/null && break
  sleep 0.1
done
grep -q '^\[order\] payload: {"accountId":"DEMO-PAPER-1"' "$log" || tmux_fail "no [order] payload line in the debug log"

# The server pushes the new order (7001) on the stream. Its price alone is
# already on the screen (the quote line), so wait for the table's count.
tmux_wait_for "Orders (2)" 20 || tmux_fail "the pushed order was not drawn"
tmux_capture | grep -E "AAPL +BUY +LIMIT .*187\.21" >/dev/null || tmux_fail "the pushed order's row"
db="$work/home/.local/share/halvoran/orders.db"
for _ in $(seq 1 100); do
  [ -f "$db" ] && [ "$(sqlite3 "$db" "select count(*) from orders where order_id = '7001'" 2>/dev/null)" = 1 ] && break
  sleep 0.1
done
[ "$(sqlite3 "$db" "select count(*) from orders where order_id = '7001'")" = 1 ] || tmux_fail "order 7001 not in orders.db"

# SIGUSR1: the server breaks every open stream and falls silent, its TCP
# connection still open. A dead stream must not pass for a live one.
kill -USR1 "$fake_pid"
tmux_wait_for "Stream closed — press d, then c to reconnect" 8 || tmux_fail "the broken stream was not reported"
tmux_send d
tmux_wait_for "Disconnected" 10 || tmux_fail "d did not disconnect after the broken stream"
tmux_wait_gone "DEMO1  PAPER" 10 || tmux_fail "the account stayed after d"
tmux_send c
tmux_wait_for "Connected to dxtrade" 60 || tmux_fail "c did not connect again"
tmux_wait_for "DEMO1  PAPER" 20 || tmux_fail "the account was not drawn after the reconnect"

tmux_send d
tmux_wait_for "Disconnected" 10 || tmux_fail "d did not disconnect"
tmux_send q
tmux_wait_for "program exit 0" 10 || tmux_fail "q did not end the program with exit code 0"
grep -q "demo-password" "$HOME/stderr.log" "$log" && tmux_fail "the password reached a log"
echo "dxtrade_tmux_e2e: ok"
