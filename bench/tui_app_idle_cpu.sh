#!/usr/bin/env bash
# CPU time of the idle program over a number of seconds (default 10) at
# refresh_ms = 100, measured in a detached tmux from /proc.
# Usage: bench/tui_app_idle_cpu.sh PATH_TO_HALVORAN_TUI [SECONDS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../tui/tests/toolkit/tmux_helper.sh"
binary="$1"
seconds="${2:-10}"

work="$(mktemp -d)"
trap 'tmux_stop; rm -rf "$work"' EXIT
printf '[broker]\nbase_url = "https://demo.dxtrade.example"\n\n[tui]\nrefresh_ms = 100\n' >"$work/config.toml"

tmux_start 120 40 "$binary" --config "$work/config.toml"
tmux_wait_for "press c to connect" 20
pid="$(tmux_query '#{pane_pid}')"
ticks="$(getconf CLK_TCK)"
cpu() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
start="$(cpu)"
sleep "$seconds"
end="$(cpu)"
tmux_send q
awk -v s="$start" -v e="$end" -v t="$ticks" -v secs="$seconds" \
    'BEGIN { cpu = (e - s) / t; printf "idle CPU: %.3f s over %d s (%.2f%% of one core)\n", cpu, secs, 100 * cpu / secs }'
