#!/usr/bin/env bash
# End to end with the real binary in a detached tmux: Esc opens the
# Configuration dialog; a typed user name meets an unreachable keyring and
# says so; switching to IBKR and saving writes the default configuration file
# under APPDATA with the IBKR keys and no credentials, while the file named
# with --config stays as it was.
# Usage: config_dialog_tmux_test.sh PATH_TO_HALVORAN_TUI
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../toolkit/tmux_helper.sh"
binary="$1"

tmux_scratch
cat >"$work/config.toml" <<'TOML'
# named on the command line; the dialog must not write here
[broker]
base_url = "https://demo.dxtrade.example"

[tui]
refresh_ms = 100
TOML
cp "$work/config.toml" "$work/config.before"
saved="$work/appdata/halvoran/config.toml"

# No session bus: every credential-store call fails at once, as with a
# locked or absent keyring.
wrapper='"$0" "$@"; echo "program exit $?"; exec cat'
tmux_start 100 30 env HOME="$work/home" APPDATA="$work/appdata" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
    bash -c "$wrapper" "$binary" --config "$work/config.toml"

tmux_wait_for "press c to connect" 20
tmux_send Escape
tmux_wait_for " Configuration " 10 || tmux_fail "Esc did not open the Configuration dialog"
screen="$(tmux_capture)"
grep -qF "  Broker     dxTrade  |  IBKR    ←→/Space:toggle" <<<"$screen" || tmux_fail "broker line"
grep -qF "  URL       https://demo.dxtrade.example" <<<"$screen" || tmux_fail "URL line"
grep -qF "  Tab:next field   Enter:save   Esc:cancel" <<<"$screen" || tmux_fail "help line"

# A user name typed after the failed load is written, and the keyring refuses.
tmux_send Tab Tab
tmux_send_text "trader"
tmux_send Enter
tmux_wait_for "Keyring error: config error: Failed to save username" 10 || tmux_fail "no keyring message"
[ ! -e "$saved" ] || tmux_fail "a refused credential save must not write the file"

# Back to the broker field, switch to IBKR, fill in the gateway and client id.
tmux_send BTab BTab Space
tmux_wait_for "  Gateway   " 10 || tmux_fail "IBKR fields not shown"
tmux_send Tab
tmux_send_text "127.0.0.1:4002"
tmux_send Tab
tmux_send_text "2001x"
tmux_send Enter
tmux_wait_for " Config saved " 10 || tmux_fail "no 'Config saved' status"
tmux_wait_gone " Configuration " 10 || tmux_fail "dialog still open after saving"

[ -f "$saved" ] || tmux_fail "nothing written at $saved"
text="$(cat "$saved")"
grep -qxF 'broker_type = "ibkr"' <<<"$text" || tmux_fail "broker_type: $text"
grep -qxF 'base_url = ""' <<<"$text" || tmux_fail "base_url: $text"
grep -qxF 'gateway_address = "127.0.0.1:4002"' <<<"$text" || tmux_fail "gateway_address: $text"
grep -qxF 'client_id = 2001' <<<"$text" || tmux_fail "client_id: $text"
grep -qxF 'allow_live = false' <<<"$text" || tmux_fail "allow_live: $text"
grep -qxF 'refresh_ms = 100' <<<"$text" || tmux_fail "refresh_ms: $text"
if grep -qE 'username|password|trader' <<<"$text"; then tmux_fail "credentials in the saved file: $text"; fi
cmp -s "$work/config.toml" "$work/config.before" || tmux_fail "the --config file was written"

# Reopened, the dialog shows what was saved.
tmux_send Escape
tmux_wait_for "  Gateway   127.0.0.1:4002" 10 || tmux_fail "reopened dialog"
tmux_wait_for "  Client ID 2001" 10 || tmux_fail "reopened client id"
tmux_send Escape
tmux_wait_gone " Configuration " 10 || tmux_fail "Esc did not close the dialog"

tmux_send q
tmux_wait_for "program exit 0" 10 || tmux_fail "q did not end the program with exit code 0"
echo "config_dialog_tmux_test: ok"
