#!/usr/bin/env bash
# End to end with the real binary in a detached tmux against the standalone
# fake TWS: the program runs under a file size limit (SIGXFSZ ignored, as on
# a full file system the writes are refused), a burst of order statuses fills
# orders.db's log, and the gap is said on the status line and in the debug
# log; with the limit lifted the next order's rows go in, the debug log
# counts the rows lost, and every row is either in orders.db or counted.
# Usage: order_log_full_tmux_e2e.sh PATH_TO_HALVORAN_TUI PATH_TO_FAKE_TWS
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../toolkit/tmux_helper.sh"
source "$here/support/ibkr_tmux.sh"
binary="$1"
fake="$2"
statuses=2000
command -v prlimit >/dev/null || { echo "order_log_full_tmux_e2e: prlimit (util-linux) is needed" >&2; exit 1; }

# 256 KiB: room for the set-up and the first rows, not for the burst; the
# soft limit only, so that it can be lifted again.
IBKR_PROGRAM_LIMITS="trap '' XFSZ; ulimit -S -f 256" ibkr_start "$fake" "$binary" --status-burst "$statuses"
db="$work/home/.local/share/halvoran/orders.db"
program_pid="$(pgrep -P "$(tmux_query '#{pane_pid}')" | head -n 1)"
[ -n "$program_pid" ] || tmux_fail "the program's process was not found"

tmux_send c
tmux_wait_for " CONNECTED" 30 || tmux_fail "no connection to the fake TWS"
tmux_wait_for "Equity 1012345.67" 10 || tmux_fail "the snapshot is not drawn"

# place_order N: a limit buy of 5 TSLA at 123.45 from Order Entry, which sets
# the fake's burst off; waits until the fake has sent its Nth burst.
place_order() {
    ibkr_buy_tsla "$1"
    for _ in $(seq 1 1200); do
        [ "$(grep -c "status burst: $statuses statuses" "$work/fake.out")" -ge "$1" ] && return 0
        sleep 0.05
    done
    tmux_fail "the fake did not send burst $1: $(cat "$work/fake.out")"
}

place_order 1
# SQLite calls a write refused past the limit an I/O error.
tmux_wait_for "Order log: disk I/O error — some orders were not logged" 120 ||
    tmux_fail "the gap is not on the status line"
grep -qxF "order log write failed: disk I/O error" "$log" || tmux_fail "the gap is not in the debug log: $(cat "$log")"
[ "$(grep -c "order log write failed" "$log")" = 1 ] || tmux_fail "the gap was reported more than once: $(cat "$log")"

# Room again: the next order's rows go in and close the gap.
prlimit --pid "$program_pid" --fsize=unlimited: || tmux_fail "the file size limit could not be lifted"
place_order 2
again=""
for _ in $(seq 1 1200); do
    again="$(sed -n 's/^order log writing again: \([0-9]*\) rows not written$/\1/p' "$log")"
    [ -n "$again" ] && break
    sleep 0.05
done
[ -n "$again" ] || tmux_fail "the end of the gap is not in the debug log: $(cat "$log")"

# Each order placed logs the burst's open order and statuses and its own two
# open orders and two statuses, one row each: TWS orders carry no version.
sent=$((2 * (statuses + 5)))
rows=0
for _ in $(seq 1 2400); do
    rows="$(sqlite3 "$db" "SELECT count(*) FROM orders")"
    [ $((rows + again)) -ge "$sent" ] && break
    sleep 0.05
done
[ $((rows + again)) = "$sent" ] || tmux_fail "$rows rows written and $again lost of $sent"
[ "$again" -gt 0 ] && [ "$rows" -gt 0 ] || tmux_fail "no gap between written rows: $rows written, $again lost"
tmux_send q
tmux_wait_for "program exit 0" 30 || tmux_fail "q did not end the program with exit code 0"
[ "$(sqlite3 "$db" "PRAGMA integrity_check")" = ok ] || tmux_fail "orders.db integrity check"
[ "$(grep -c "order log" "$log")" = 2 ] || tmux_fail "more order-log lines than the one gap's: $(cat "$log")"
echo "order_log_full_tmux_e2e: ok"
