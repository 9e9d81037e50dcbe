#pragma once

// The TOML configuration file: records, default location, load and save.
//
// The records deliberately have no stream operator or formatter: `broker`
// may still hold a user name and password until start-up moves them to the
// credential store.

#include "halvoran/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoran {

enum class BrokerType { DxTrade, Ibkr };

// "dxtrade" or "ibkr".
std::string_view broker_type_text(BrokerType type);
// Exact, case-sensitive match of the two texts.
std::optional<BrokerType> broker_type_from_text(std::string_view text);

struct BrokerConfig {
    BrokerType broker_type = BrokerType::DxTrade;
    std::string base_url;
    std::optional<std::string> gateway_address;
    std::optional<std::int32_t> client_id;
    std::optional<std::string> username;
    std::optional<std::string> password;

    bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
    std::optional<std::string> id;
    bool allow_live = false;

    bool operator==(const AccountConfig&) const = default;
};

struct TuiConfig {
    std::uint64_t refresh_ms = 100;
    std::optional<std::string> debug_log;

    bool operator==(const TuiConfig&) const = default;
};

struct HotkeyBinding {
    std::string key;
    std::string action;
    std::optional<double> quantity;
    std::optional<double> price_offset;

    bool operator==(const HotkeyBinding&) const = default;
};

// The six bindings used when the file has no `hotkeys` key.
std::vector<HotkeyBinding> default_hotkeys();

struct Config {
    BrokerConfig broker;
    AccountConfig account;
    TuiConfig tui;
    std::vector<HotkeyBinding> hotkeys = default_hotkeys();
    std::optional<std::string> theme;

    bool operator==(const Config&) const = default;
};

// APPDATA/halvoran/config.toml when APPDATA is set, else
// $XDG_CONFIG_HOME/halvoran/config.toml, else $HOME/.config/halvoran/config.toml.
Result<std::filesystem::path> default_config_path();

Result<Config> load_config(const std::filesystem::path& path);

// Writes `config` (never its user name or password) to `path`, or to
// default_config_path() when `path` is empty. The old file is replaced
// atomically: a failed save leaves it as it was.
Result<void> save_config(const Config& config, const std::filesystem::path& path = {});

}  // namespace halvoran
