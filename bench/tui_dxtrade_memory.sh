#!/usr/bin/env bash
# Resident memory of the real program connected to the standalone fake
# dxTrade server: a large paper account (default 200 positions and 10,000
# orders, each order with its instruments value) beside the demo's small
# account as the floor, in the same run. For the large account also after
# each of a number of further pushes of its whole order list (default 10),
# each measured once the order log has written that push and the reading
# has settled. Prints VmRSS and the peak (VmHWM). Goals: at most 50 MB after connecting to the large
# account, and no growth from the first push to the last.
# Usage: bench/tui_dxtrade_memory.sh PATH_TO_HALVORAN_TUI PATH_TO_FAKE_DXTRADE [POSITIONS ORDERS PUSHES]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

if [ "${6:-}" != "--inside" ]; then
  exec dbus-run-session -- "$0" "$1" "$2" "${3:-200}" "${4:-10000}" "${5:-10}" --inside
fi

source "$here/../tui/tests/toolkit/tmux_helper.sh"
source "$here/../tui/tests/app/support/dxtrade_tmux.sh"
binary="$1"
fake="$2"
positions="$3"
orders="$4"
pushes="$5"
dxtrade_session

# kB of a /proc/PID/status field.
status_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
# VmRSS once two readings 1.2 s apart agree (at most 12 s): the threads
# still freeing what a push left (the logger's copy, say) are done, and the
# stream reader has given memory back at its next message (a quote a second).
# A smoke run only checks that the script still runs: one reading.
settle_tries=10
[ -z "${HALVORAN_BENCH_SMOKE:-}" ] || settle_tries=0
settled_rss() {
  local before after
  after="$(status_kb "$1" VmRSS)"
  for _ in $(seq 1 "$settle_tries"); do
    before="$after"
    sleep 1.2
    after="$(status_kb "$1" VmRSS)"
    [ "$after" = "$before" ] && break
  done
  echo "$after"
}
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# Rows the order log has numbered so far.
logged_rows() {
  local db="$HOME/.local/share/halvoran/orders.db"
  [ -f "$db" ] || { echo 0; return; }
  sqlite3 "$db" "select coalesce(max(id), 0) from orders" 2>/dev/null || echo 0
}

# run KEY NAME ORDERS PUSHES SERVER_ARGS...: connects, pushes the order list
# PUSHES times, prints one line and keeps the RSS after connect in $work/KEY.
run() {
  local key="$1" name="$2" n_orders="$3" n_pushes="$4"
  shift 4
  rm -rf "$HOME/.local/share/halvoran"
  dxtrade_fake_start "$fake" --quote-interval-ms 1000 "$@"
  cat >"$work/config.toml" <<TOML
[broker]
base_url = "$base_url"
username = "demo"
password = "demo-password"

[account]
id = "DEMO-PAPER-1"
TOML
  tmux_start 160 48 "$binary" --config "$work/config.toml"
  tmux_wait_for "press c to connect" 20 || tmux_fail "the program did not start"
  local pid
  pid="$(tmux_query '#{pane_pid}')"
  tmux_send c
  tmux_wait_for "DEMO1  PAPER" 120 || tmux_fail "$name: the account was not drawn"
  tmux_wait_for "Orders ($n_orders)" 120 || tmux_fail "$name: the orders were not drawn"
  local connected first="" last="" k
  connected="$(settled_rss "$pid")"
  for k in $(seq 1 "$n_pushes"); do
    kill -USR2 "$fake_pid"
    for _ in $(seq 1 1200); do
      [ "$(logged_rows)" -ge $((k * n_orders)) ] && break
      sleep 0.1
    done
    [ "$(logged_rows)" -ge $((k * n_orders)) ] || tmux_fail "$name: push $k was not logged"
    last="$(settled_rss "$pid")"
    [ -n "$first" ] || first="$last"
  done
  local peak
  peak="$(status_kb "$pid" VmHWM)"
  tmux_send q
  tmux_stop
  kill "$fake_pid" 2>/dev/null || true
  wait "$fake_pid" 2>/dev/null || true
  if [ "$n_pushes" -gt 0 ]; then
    printf '%-32s %10s MB %12s MB %12s MB %+9s MB %10s MB\n' "$name" "$(mb "$connected")" "$(mb "$first")" \
      "$(mb "$last")" "$(mb $((last - first)))" "$(mb "$peak")"
  else
    printf '%-32s %10s MB %15s %15s %12s %10s MB\n' "$name" "$(mb "$connected")" - - - "$(mb "$peak")"
  fi
  echo "$connected" >"$work/$key.rss"
}

printf '%-32s %13s %15s %15s %12s %13s\n' account "after connect" "after push 1" "after push $pushes" growth "peak (HWM)"
run small "demo (2 positions, 1 order)" 1 0
run large "$positions positions, $orders orders" "$orders" "$pushes" --positions "$positions" --orders "$orders"
small="$(cat "$work/small.rss")"
large="$(cat "$work/large.rss")"
awk -v s="$small" -v l="$large" 'BEGIN {
  printf "large / small after connect: %.2f; large after connect %.1f MB (goal <= 50 MB: %s)\n",
    l / s, l / 1024, (l <= 50 * 1024 ? "met" : "NOT MET")
}'
