#pragma once

#include <optional>
#include <string_view>

#include "halvoran/app/app.hpp"
#include "halvoran/tui/event.hpp"

namespace halvoran::app {

// One key press on the main screen; true means quit (q only). Never fails:
// problems end as status texts.
bool handle_main_key(App& app, tui::KeyCode code, tui::KeyModifiers modifiers);

// The quote price of a hotkey order on `symbol` (exact key): ask for a buy,
// bid for a sell, else last; plus `offset` when given. No quote, no price.
std::optional<double> hotkey_price(const App& app, std::string_view symbol, bool buy,
                                   std::optional<double> offset);

}  // namespace halvoran::app
