#!/usr/bin/env bash
# Runs a Secret Service test binary against a keyring of its own: a private
# session bus (dbus-run-session) and an unlocked gnome-keyring-daemon under a
# temporary HOME, so the user's real keyring is never touched. Stops the
# daemon it started and removes the temporary folder.
#
# The daemon is started again, unlocked, whenever it ends, so a test can
# restart it under a running store: HALVORAN_KEYRING_PID_FILE names the file
# that holds the running daemon's process id.
set -euo pipefail

bin=$1

if [ "${2:-}" != "--inside" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/.local/share XDG_CONFIG_HOME=$tmp/home/.config \
    XDG_CACHE_HOME=$tmp/home/.cache XDG_RUNTIME_DIR=$tmp/run
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL

  # Without a reachable bus, every store call is an access error.
  DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" "$bin" --gtest_filter='SecretServiceUnreachable.*'

  dbus-run-session -- "$0" "$bin" --inside
  exit 0
fi

# Inside the private session bus.
export HALVORAN_KEYRING_PID_FILE=$XDG_RUNTIME_DIR/keyring.pid
stop_file=$XDG_RUNTIME_DIR/keyring.stop
(
  while [ ! -e "$stop_file" ]; do
    printf 'test-only' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    echo $! >"$HALVORAN_KEYRING_PID_FILE.new"
    mv "$HALVORAN_KEYRING_PID_FILE.new" "$HALVORAN_KEYRING_PID_FILE"
    wait $! || true
    sleep 0.1  # a daemon that cannot start must not spin
  done
) &
supervisor=$!
stop_daemon() {
  touch "$stop_file"
  if [ -s "$HALVORAN_KEYRING_PID_FILE" ]; then kill "$(cat "$HALVORAN_KEYRING_PID_FILE")" 2>/dev/null || true; fi
  wait "$supervisor" 2>/dev/null || true
}
trap stop_daemon EXIT

served=false
deadline=$((SECONDS + 10))
while [ "$SECONDS" -lt "$deadline" ]; do
  if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
    served=true
    break
  fi
  sleep 0.1
done
if [ "$served" != true ]; then
  echo "gnome-keyring-daemon did not serve the Secret Service within 10 s; no test was run" >&2
  exit 1
fi

"$bin" --gtest_filter='SecretService.*'
