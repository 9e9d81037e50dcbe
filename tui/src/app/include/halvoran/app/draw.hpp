#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvoran/app/app.hpp"
#include "halvoran/config.hpp"
#include "halvoran/records.hpp"
#include "halvoran/tui/style.hpp"
#include "halvoran/tui/terminal.hpp"

namespace halvoran::app {

// The version as the footer shows it.
inline constexpr const char* kFooterVersion = "0.9.137 (f9f35c45)";

// Paints the whole main screen, and the open dialog over it. Only the scroll
// offsets of `app` change: the two tables' and the Switch Account list's.
void draw(tui::Frame& frame, tui::Rect area, App& app);

struct SignedCell {
    std::string text;
    tui::Color color;
};
// "{:.2}" green when zero or more, red below zero or NaN; "--" dark gray when absent.
SignedCell signed_cell(std::optional<double> value);
// "{:.2}", or "--" when absent.
std::string price_text(std::optional<double> value);

// `realized_pnl` and `is_finished` come with the order table (order_table.hpp).

// A quantity as a whole number: toward zero, clamped to 64 bits, NaN as 0.
std::int64_t whole_number(double value);

// Hotkey legend labels: "Shift+" as "S-", "Alt+" as "M-", "Ctrl+" as "C-";
// the action as "buy×{}", "sell×{}", "½close", "close" or its own text.
std::string hotkey_key_label(std::string_view key);
std::string hotkey_action_label(const HotkeyBinding& binding);

}  // namespace halvoran::app
