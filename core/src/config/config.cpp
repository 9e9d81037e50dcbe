#include "halvoran/config.hpp"

#include "halvoran/text.hpp"

#include <cstdlib>

namespace halvoran {

std::string_view broker_type_text(BrokerType type) {
    return type == BrokerType::Ibkr ? "ibkr" : "dxtrade";
}

std::optional<BrokerType> broker_type_from_text(std::string_view text) {
    if (text == "dxtrade") return BrokerType::DxTrade;
    if (text == "ibkr") return BrokerType::Ibkr;
    return std::nullopt;
}

std::vector<HotkeyBinding> default_hotkeys() {
    return {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},
        {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
}

namespace {
// An environment folder that can be used: set, non-empty and valid UTF-8.
std::optional<std::filesystem::path> env_folder(const char* name, bool must_be_absolute) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
    std::filesystem::path folder(value);
    // A relative XDG folder is to be ignored, so the file never depends on
    // the folder the program happened to start in.
    if (must_be_absolute && !folder.is_absolute()) return std::nullopt;
    return folder;
}
}  // namespace

Result<std::filesystem::path> default_config_path() {
    if (auto appdata = env_folder("APPDATA", false)) return *appdata / "halvoran" / "config.toml";
    if (auto xdg = env_folder("XDG_CONFIG_HOME", true)) return *xdg / "halvoran" / "config.toml";
    if (auto home = env_folder("HOME", false)) return *home / ".config" / "halvoran" / "config.toml";
    return CoreError::config("Cannot determine APPDATA directory");
}

}  // namespace halvoran
