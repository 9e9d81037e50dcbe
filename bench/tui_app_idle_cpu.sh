#!/usr/bin/env bash
# CPU time of the idle program at refresh_ms = 100, from the process's own
# CPU time in nanoseconds (/proc/PID/task/*/schedstat, all its threads), over
# a number of seconds (default 30) at each terminal size (default 120x40 and
# 200x60). The floor beside it, in the same run: a shell that waits for its
# input 100 ms at a time. Goal: at most 0.1 % of one core.
# Usage: bench/tui_app_idle_cpu.sh PATH_TO_HALVORAN_TUI [SECONDS] [COLSxROWS...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../tui/tests/toolkit/tmux_helper.sh"
binary="$1"
seconds="${2:-30}"
shift $(($# >= 2 ? 2 : 1))
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(120x40 200x60)

work="$(mktemp -d)"
trap 'tmux_stop; rm -rf "$work"' EXIT
printf '[broker]\nbase_url = "https://demo.dxtrade.example"\n\n[tui]\nrefresh_ms = 100\n' >"$work/config.toml"

# The pane's process, or the program the pane's shell started.
program_pid() {
    local pid name
    pid="$(tmux_query '#{pane_pid}')"
    name="$(basename "$1")"
    if [ "$(cat "/proc/$pid/comm")" != "${name:0:15}" ]; then
        pid="$(pgrep -P "$pid" -x "${name:0:15}" | head -n 1)"
    fi
    echo "$pid"
}

# Nanoseconds of CPU time of every thread of a process.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d\n", s }'; }

# CPU time of `pid` over `seconds`, as a percentage of one core.
measure() {
    local pid="$1" start end
    start="$(cpu_ns "$pid")"
    sleep "$seconds"
    end="$(cpu_ns "$pid")"
    awk -v s="$start" -v e="$end" -v secs="$seconds" 'BEGIN { printf "%.4f", 100 * (e - s) / 1e9 / secs }'
}

printf '%-8s %14s %14s %8s  %s\n' size "program %core" "floor %core" ratio "goal <= 0.1 %core"
for size in "${sizes[@]}"; do
    cols="${size%x*}"
    rows="${size#*x}"
    tmux_start "$cols" "$rows" bash -c 'while true; do read -r -t 0.1 || true; done'
    floor="$(measure "$(tmux_query '#{pane_pid}')")"
    tmux_stop

    tmux_start "$cols" "$rows" "$binary" --config "$work/config.toml"
    tmux_wait_for "press c to connect" 20
    program="$(measure "$(program_pid "$binary")")"
    tmux_send q
    tmux_stop

    awk -v p="$program" -v f="$floor" -v size="$size" 'BEGIN {
        printf "%-8s %14.4f %14.4f %8.2f  %s\n", size, p, f, (f > 0 ? p / f : 0), (p <= 0.1 ? "met" : "NOT MET")
    }'
done
