# Debian packages the project needs; sourced by scripts/setup and scripts/test.
HALVORAN_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  nlohmann-json3-dev libsimdjson-dev libtomlplusplus-dev libcli11-dev
  libcurl4-openssl-dev libboost-dev libssl-dev
  libsqlite3-dev sqlite3
  libhowardhinnant-date-dev tzdata
  libsecret-1-dev gnome-keyring dbus libglib2.0-bin
  libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tmux
)

halvoran_install_packages() {
  local missing=()
  local p
  for p in "${HALVORAN_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "scripts/setup: missing packages (${missing[*]}); run as root to install them" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${HALVORAN_PACKAGES[@]}"
}
