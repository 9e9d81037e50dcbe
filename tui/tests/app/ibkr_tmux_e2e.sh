#!/usr/bin/env bash
# End to end with the real binary in a detached tmux against the standalone
# fake TWS: connect, the paper account and its positions drawn, a limit order
# from Order Entry reaching the fake with its fields, the status the fake
# pushes back drawn and written to orders.db, then d and q.
# Usage: ibkr_tmux_e2e.sh PATH_TO_HALVORAN_TUI PATH_TO_FAKE_TWS
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../toolkit/tmux_helper.sh"
source "$here/support/ibkr_tmux.sh"
binary="$1"
fake="$2"

ibkr_start "$fake" "$binary"
db="$work/home/.local/share/halvoran/orders.db"

tmux_send c
# The badge itself, with its leading blank: "DISCONNECTED" also holds
# "CONNECTED", and the capture drops the trailing one.
tmux_wait_for " CONNECTED" 30 || tmux_fail "no connection to the fake TWS"
screen="$(tmux_capture)"
[[ "$(head -n 1 <<<"$screen")" == " ibkr   DU123456  PAPER   CONNECTED"* ]] || tmux_fail "title bar"
grep -qF "Equity 1012345.67" <<<"$screen" || tmux_fail "metrics not drawn"
grep -qE "│AAPL +100\.0 +18725\.00 +187\.25" <<<"$screen" || tmux_fail "AAPL position not drawn"
grep -qE "│MSFT +-20\.0 +8210\.00 +410\.50" <<<"$screen" || tmux_fail "MSFT position not drawn"
grep -qE "│AAPL +SELL +LIMIT +50\.0 +250\.00 .* WORKING" <<<"$screen" || tmux_fail "resting order not drawn"

# A limit buy of 5 TSLA at 123.45, day order, from Order Entry.
ibkr_buy_tsla 1
# The fake builds its answer from the PLACE_ORDER fields it decoded, so the
# row shows what reached it; its pushed status makes the row WORKING. The
# resting order is WORKING already, so the wait is for the new row itself.
tmux_wait_for "Orders (2)" 10 || tmux_fail "the new order is not listed"
for _ in $(seq 1 200); do
    grep -qE "│TSLA +BUY +LIMIT +5\.0 +123\.45 .* WORKING" <<<"$(tmux_capture)" && break
    sleep 0.05
done
grep -qE "│TSLA +BUY +LIMIT +5\.0 +123\.45 .* WORKING" <<<"$(tmux_capture)" || tmux_fail "new order row"

rows() { sqlite3 "$db" "SELECT account_id, order_id, instrument, side, order_type, quantity, limit_price, tif, status FROM orders WHERE instrument = 'TSLA' ORDER BY id"; }
for _ in $(seq 1 100); do
    [[ "$(rows | tail -n 1)" == *"|WORKING" ]] && break
    sleep 0.05
done
[ "$(rows | tail -n 1)" = "DU123456|1|TSLA|BUY|LIMIT|5.0|123.45|DAY|WORKING" ] ||
    tmux_fail "orders.db rows: $(rows)"
# The snapshot's resting order is not logged.
[ "$(sqlite3 "$db" "SELECT count(*) FROM orders WHERE instrument = 'AAPL'")" = 0 ] || tmux_fail "snapshot logged"

tmux_send d
tmux_wait_for "DISCONNECTED" 10 || tmux_fail "d did not disconnect"
# The stream threads end on their own within about a second. Their lines,
# written to standard error while the display is up, land in the debug log.
err="$log"
for line in "[ibkr] disconnect: client dropped, subscriptions will unblock" \
    "[ibkr] position polling thread exited" "[ibkr] order stream thread exited" "[ibkr] P&L stream thread exited"; do
    for _ in $(seq 1 100); do
        grep -qxF "$line" "$err" && break
        sleep 0.05
    done
    grep -qxF "$line" "$err" || tmux_fail "missing in the debug log: $line"
done
grep -qxF "[ibkr] connected successfully (server_version=176)" "$err" || tmux_fail "debug log: $(cat "$err")"
tmux_send q
tmux_wait_for "program exit 0" 10 || tmux_fail "q did not end the program with exit code 0"
echo "ibkr_tmux_e2e: ok"
