#!/usr/bin/env bash
# Runs a Secret Service test binary against a keyring of its own: a private
# session bus and an unlocked gnome-keyring-daemon under a temporary HOME, so
# the user's real keyring is never touched. Stops the daemons it started and
# removes the temporary folder.
#
# Both daemons are started again whenever they end, so a test can restart
# either under a running store: HALVORAN_KEYRING_PID_FILE and
# HALVORAN_BUS_PID_FILE name the files that hold the running keyring's and
# bus's process ids. The bus comes back at the same address, and a new
# keyring with it.
set -euo pipefail

bin=$1

tmp=$(mktemp -d)
export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/.local/share XDG_CONFIG_HOME=$tmp/home/.config \
  XDG_CACHE_HOME=$tmp/home/.cache XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL

bus_socket=$XDG_RUNTIME_DIR/bus
export HALVORAN_KEYRING_PID_FILE=$XDG_RUNTIME_DIR/keyring.pid HALVORAN_BUS_PID_FILE=$XDG_RUNTIME_DIR/bus.pid
stop_file=$XDG_RUNTIME_DIR/stop
supervisor=""

stop_daemons() {
  touch "$stop_file"
  # Again until the supervisor has seen it: it may be starting a new pair.
  while [ -n "$supervisor" ] && kill -0 "$supervisor" 2>/dev/null; do
    for file in "$HALVORAN_BUS_PID_FILE" "$HALVORAN_KEYRING_PID_FILE"; do
      if [ -s "$file" ]; then kill "$(cat "$file")" 2>/dev/null || true; fi
    done
    sleep 0.1
  done
  rm -rf "$tmp"
}
trap stop_daemons EXIT

# Without a reachable bus, every store call is an access error.
DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" "$bin" --gtest_filter='SecretServiceUnreachable.*'

export DBUS_SESSION_BUS_ADDRESS="unix:path=$bus_socket"

bus_answers() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetId >/dev/null 2>&1
}

# Writes a process id where the test reads it, never half a file.
publish_pid() {
  echo "$2" >"$1.new"
  mv "$1.new" "$1"
}

start_keyring() {
  printf 'test-only' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  keyring=$!
  publish_pid "$HALVORAN_KEYRING_PID_FILE" "$keyring"
}

# One bus at a time with one keyring on it: a keyring that ends is started
# again on the same bus; a bus that ends takes its keyring with it, and both
# start again.
supervise() {
  while [ ! -e "$stop_file" ]; do
    rm -f "$bus_socket"
    dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" >>"$tmp/bus.log" 2>&1 &
    bus=$!
    for _ in $(seq 1 100); do
      bus_answers && break
      kill -0 "$bus" 2>/dev/null || break
      sleep 0.1
    done
    start_keyring
    publish_pid "$HALVORAN_BUS_PID_FILE" "$bus"
    while true; do
      ended=""
      wait -n -p ended "$bus" "$keyring" || true
      if [ "$ended" = "$keyring" ] && [ ! -e "$stop_file" ] && kill -0 "$bus" 2>/dev/null; then
        sleep 0.1  # a daemon that cannot start must not spin
        start_keyring
        continue
      fi
      kill "$bus" "$keyring" 2>/dev/null || true
      wait "$bus" 2>/dev/null || true
      wait "$keyring" 2>/dev/null || true
      break
    done
    [ -e "$stop_file" ] || sleep 0.1
  done
}
supervise &
supervisor=$!

served=false
deadline=$((SECONDS + 10))
while [ "$SECONDS" -lt "$deadline" ]; do
  if [ -s "$HALVORAN_BUS_PID_FILE" ] &&
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
    served=true
    break
  fi
  sleep 0.1
done
if [ "$served" != true ]; then
  echo "gnome-keyring-daemon did not serve the Secret Service within 10 s; no test was run" >&2
  cat "$tmp/bus.log" >&2 || true
  exit 1
fi

"$bin" --gtest_filter='SecretService.*'
