#!/usr/bin/env bash
# Runs a Secret Service test binary against a keyring of its own: a private
# session bus (dbus-run-session) and an unlocked gnome-keyring-daemon under a
# temporary HOME, so the user's real keyring is never touched. Stops the
# daemon it started and removes the temporary folder.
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
printf 'test-only' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
daemon=$!
stop_daemon() {
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
}
trap stop_daemon EXIT

for _ in $(seq 1 100); do
  if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
    break
  fi
  if ! kill -0 "$daemon" 2>/dev/null; then
    echo "gnome-keyring-daemon ended before it served the Secret Service" >&2
    exit 1
  fi
  sleep 0.1
done

"$bin" --gtest_filter='SecretService.*'
