#!/usr/bin/env bash
# End to end with the real binary in a detached tmux against the standalone
# fake TWS: an order placed, the burst of 10,000 order statuses that the fake
# pushes after it, q one second after the last one is drawn, and every row of
# the burst in orders.db.
# Usage: order_burst_tmux_e2e.sh PATH_TO_HALVORAN_TUI PATH_TO_FAKE_TWS
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../toolkit/tmux_helper.sh"
source "$here/support/ibkr_tmux.sh"
binary="$1"
fake="$2"
statuses=10000

ibkr_start "$fake" "$binary" --status-burst "$statuses"
db="$work/home/.local/share/halvoran/orders.db"

tmux_send c
# The badge itself, with its leading blank: "DISCONNECTED" also holds
# "CONNECTED", and the capture drops the trailing one.
tmux_wait_for " CONNECTED" 30 || tmux_fail "no connection to the fake TWS"
tmux_wait_for "Equity 1012345.67" 10 || tmux_fail "the snapshot is not drawn"

# A limit buy of 5 TSLA at 123.45 from Order Entry sets the burst off.
ibkr_buy_tsla 1
sent="status burst: $statuses statuses of order 90001 sent"
for _ in $(seq 1 1200); do
    grep -qF "$sent" "$work/fake.out" && break
    sleep 0.05
done
grep -qF "$sent" "$work/fake.out" || tmux_fail "the fake did not send its burst: $(cat "$work/fake.out")"

# The last status fills the order; once its row reads FILLED every earlier
# status has been through the event loop and handed to the order log.
last_drawn() { tmux_capture | grep -qE "│AAPL +BUY +LIMIT +$statuses\.0 +187\.00 .*FILLED"; }
deadline=$((SECONDS + 120))
until last_drawn; do
    [ "$SECONDS" -le "$deadline" ] || tmux_fail "the last status of the burst was not drawn"
    sleep 0.05
done
sleep 1
tmux_send q
tmux_wait_for "program exit 0" 30 || tmux_fail "q did not end the program with exit code 0"

# The open order and each status are a row of their own: TWS orders carry no version.
rows="$(sqlite3 "$db" "SELECT count(*) FROM orders WHERE order_id = '90001'")"
[ "$rows" = $((statuses + 1)) ] || tmux_fail "orders.db holds $rows of $((statuses + 1)) rows of the burst"
last="$(sqlite3 "$db" "SELECT status, filled_quantity FROM orders WHERE order_id = '90001' ORDER BY id DESC LIMIT 1")"
[ "$last" = "FILLED|$statuses.0" ] || tmux_fail "last row of the burst: $last"
# And the placed order's two open orders and two statuses.
total="$(sqlite3 "$db" "SELECT count(*) FROM orders")"
[ "$total" = $((statuses + 5)) ] || tmux_fail "orders.db holds $total of $((statuses + 5)) rows"
[ "$(sqlite3 "$db" "PRAGMA integrity_check")" = ok ] || tmux_fail "orders.db integrity check"
echo "order_burst_tmux_e2e: ok"
