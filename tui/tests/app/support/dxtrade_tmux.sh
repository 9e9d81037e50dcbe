# What the dxTrade scripts against the real program share. Source it after
# tmux_helper.sh, inside a private session bus (dbus-run-session).

# dxtrade_session: a scratch folder, HOME and the XDG folders under it, and
# an unlocked keyring of its own on the private bus; services started later
# go into `pids` and are stopped before the helper's own exit work.
dxtrade_session() {
  tmux_scratch
  pids=()
  trap dxtrade_stop_services EXIT
  export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" \
    XDG_RUNTIME_DIR="$work/run"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset APPDATA DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL HALVORAN_DEBUG

  printf 'test-only' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$work/keyring.log" 2>&1 &
  pids+=("$!")
  local served=false
  for _ in $(seq 1 300); do
    if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
      served=true
      break
    fi
    sleep 0.1
  done
  # Without it, the bus would start a keyring of its own on the first call,
  # one that nobody unlocked.
  [ "$served" = true ] || tmux_fail "gnome-keyring-daemon did not serve the Secret Service within 30 s"
}

dxtrade_stop_services() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  tmux_helper_exit "$status"
}

# dxtrade_fake_start FAKE_DXTRADE [FAKE_ARGS...]: the standalone fake server,
# up to its first line. Sets $fake_pid and $base_url.
dxtrade_fake_start() {
  local fake="$1"
  shift
  # A file left by an earlier server must not be read as this one's.
  rm -f "$work/server.url"
  "$fake" "$@" >"$work/server.url" 2>"$work/server.log" &
  fake_pid="$!"
  pids+=("$fake_pid")
  for _ in $(seq 1 100); do
    [ -s "$work/server.url" ] && break
    sleep 0.1
  done
  base_url="$(head -n 1 "$work/server.url")"
  [ -n "$base_url" ] || tmux_fail "the fake server did not start: $(cat "$work/server.log")"
}
