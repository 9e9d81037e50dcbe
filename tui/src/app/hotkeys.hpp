#pragma once

// The configured hotkeys of the main screen.

#include <optional>
#include <string>
#include <string_view>

#include "halvoran/app/app.hpp"
#include "halvoran/tui/event.hpp"

namespace halvoran::app {

struct HotkeyKey {
    tui::KeyCode code;
    tui::KeyModifiers modifiers;
};

// A binding's key text ("Shift+X", "Alt+1", "Space"); no key for texts that
// name no key this screen can bind.
std::optional<HotkeyKey> parse_hotkey_key(std::string_view text);

// The code a close of `position` names: uid, else the positionKey's
// positionCode, else the empty text.
std::string position_code(const Position& position);

// Searches the bindings in file order and runs the first that matches the
// press. Only while a broker is connected; no match changes nothing.
void run_hotkeys(App& app, tui::KeyCode code, tui::KeyModifiers modifiers);

}  // namespace halvoran::app
