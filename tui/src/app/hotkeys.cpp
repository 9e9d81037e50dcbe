/*
 * Turns a key press on the main screen into a broker order for the active symbol. run_hotkeys
 * parses each configured binding's key text through parse_hotkey_key and key_from_text, and
 * compares it with the press in binding_matches. It then hands the first match to run_binding,
 * which picks a limit buy or sell, a half close or a whole close by the action text. Order prices
 * come from hotkey_price, which reads the active symbol's quote in app.state. Quantities come from
 * the binding, or from the first position held in that symbol. Every outcome, whether an order, a
 * refusal or a broker error, ends as a text in app.status.
 */
#include "hotkeys.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "halvoran/app/debug_log.hpp"
#include "halvoran/app/main_keys.hpp"
#include "halvoran/number_format.hpp"

namespace halvoran::app {

namespace {

using tui::Key;
using tui::KeyCode;
using tui::KeyModifiers;

// A single byte is taken as that character with its case kept, so "x" and "X" are different keys.
// Longer texts must match one of the names below exactly, and any other text gives no key.
std::optional<KeyCode> key_from_text(std::string_view text) {
    if (text.size() == 1) {
        const auto byte = static_cast<unsigned char>(text[0]);
        // A lone byte above ASCII is a fragment of a character, not a key.
        if (byte >= 0x80) return std::nullopt;
        return KeyCode::character(static_cast<char32_t>(byte));
    }
    struct Named {
        std::string_view name;
        KeyCode code;
    };
    static constexpr Named kNames[] = {
        {"Enter", KeyCode::named(Key::Enter)},   {"Esc", KeyCode::named(Key::Esc)},
        {"Tab", KeyCode::named(Key::Tab)},       {"Backspace", KeyCode::named(Key::Backspace)},
        {"Up", KeyCode::named(Key::Up)},         {"Down", KeyCode::named(Key::Down)},
        {"Left", KeyCode::named(Key::Left)},     {"Right", KeyCode::named(Key::Right)},
        {"Space", KeyCode::character(U' ')},
    };
    for (const auto& n : kNames) {
        if (n.name == text) return n.code;
    }
    return std::nullopt;
}

// A binding written with Shift also fires when the terminal reports the
// shifted character without the Shift bit (Caps Lock, most punctuation).
bool binding_matches(const HotkeyKey& binding, KeyCode code, KeyModifiers pressed) {
    // Example: a binding "Shift+X" holds 'X' with Shift, and a press of 'X' with no bits set
    // matches because None|Shift equals Shift. A binding without Shift never matches a press that
    // carries Shift.
    if (binding.code != code) return false;
    return binding.modifiers.bits == pressed.bits ||
           binding.modifiers.bits == static_cast<std::uint8_t>(pressed.bits | KeyModifiers::Shift);
}

// The whole-number quantity of a status text: the fraction dropped toward
// zero, the signed 64-bit limits beyond them, not-a-number as 0.
std::string whole_number(double value) {
    if (std::isnan(value)) return "0";
    // This is 2^63, the first double beyond the int64 range; -2^63 itself still converts exactly,
    // hence >= above and < below. Example: 2.9 gives "2", -2.9 gives "-2", and 1e19 gives the
    // int64 maximum.
    constexpr double kTwo63 = 9223372036854775808.0;
    if (value >= kTwo63) return std::to_string(std::numeric_limits<std::int64_t>::max());
    if (value < -kTwo63) return std::to_string(std::numeric_limits<std::int64_t>::min());
    return std::to_string(static_cast<std::int64_t>(value));
}

const Position* first_position(const App& app, std::string_view symbol) {
    for (const auto& p : app.state.positions) {
        // Positions without a symbol are skipped. Only the first match is returned, so the close
        // hotkeys act on that one alone.
        if (p.symbol && *p.symbol == symbol) return &p;
    }
    return nullptr;
}

std::string no_quote(const std::string& symbol) { return "No quote for " + symbol + " \u2014 press r"; }

// An order of `inf` shares would reach the broker as the largest integer it
// takes: nothing that is not a finite number is sent.
bool refuse_non_finite(App& app, const HotkeyBinding& binding, const char* what, double value) {
    // Returns true only after writing the refusal, so callers return at once; infinities and NaN
    // both count as non-finite.
    if (std::isfinite(value)) return false;
    app.status = "Hotkey " + binding.key + ": " + what + " is not a finite number (" + format_display(value) + ")";
    return true;
}

void limit_order(App& app, const HotkeyBinding& binding, const std::string& symbol, bool buy) {
    // A binding without a quantity trades one share. The quantity is checked before any quote is
    // looked up, so a bad quantity is reported even when no quote exists.
    const double quantity = binding.quantity.value_or(1.0);
    if (refuse_non_finite(app, binding, "quantity", quantity)) return;
    const auto price = hotkey_price(app, symbol, buy, binding.price_offset);
    if (!price) {
        app.status = no_quote(symbol);
        return;
    }
    if (refuse_non_finite(app, binding, "price", *price)) return;
    const std::string price_text = format_fixed(*price, 2);
    debug_log_line(std::string(buy ? "hotkey limit_buy " : "hotkey limit_sell ") + symbol + " x" +
                   format_display(quantity) + " @ " + price_text + "\n");
    // Copying the shared pointer keeps the broker alive for the whole call.
    const auto broker = app.broker;
    auto placed = broker->place_order(symbol, buy ? "BUY" : "SELL", "LIMIT", quantity, *price, std::nullopt, "DAY",
                                      std::nullopt, std::nullopt);
    if (placed) {
        app.status = std::string(buy ? "Buy " : "Sell ") + symbol + " \u00d7" + whole_number(quantity) + " @ " +
                     price_text + " \u2192 " + placed.value();
    } else {
        app.status = std::string(buy ? "Buy error: " : "Sell error: ") + placed.error().message();
    }
}

void close_half(App& app, const HotkeyBinding& binding, const std::string& symbol) {
    const Position* position = first_position(app, symbol);
    const double held = position != nullptr ? position->quantity.value_or(0.0) : 0.0;
    // A flat position has nothing to close: selling 1 would open a short.
    if (position == nullptr || !std::isfinite(held) || held == 0.0) {
        app.status = "No open position in " + symbol;
        return;
    }
    const double size = std::fabs(held);
    // Half, at least 1, but never more than the position holds.
    const double quantity = std::min(std::max(size * 0.5, 1.0), size);
    // A short position is closed by buying at the ask, a long one by selling at the bid.
    const bool buy = held < 0;
    const auto price = hotkey_price(app, symbol, buy, std::nullopt);
    if (!price) {
        app.status = no_quote(symbol);
        return;
    }
    if (refuse_non_finite(app, binding, "price", *price)) return;
    const std::string price_text = format_fixed(*price, 2);
    debug_log_line("hotkey close_half " + symbol + " x" + format_display(quantity) + " @ " + price_text + "\n");
    const auto broker = app.broker;
    auto placed = broker->place_order(symbol, buy ? "BUY" : "SELL", "LIMIT", quantity, *price, std::nullopt, "DAY",
                                      std::nullopt, std::nullopt);
    if (placed) {
        // The status shows the quantity dropped toward zero, so an order for 1.5 shares reads as
        // ×1.
        app.status = "Close \u00bd " + symbol + " \u00d7" + whole_number(quantity) + " @ " + price_text + " \u2192 " +
                     placed.value();
    } else {
        app.status = "Close \u00bd error: " + placed.error().message();
    }
}

void close_whole_position(App& app, const std::string& symbol) {
    const Position* position = first_position(app, symbol);
    if (position == nullptr) {
        app.status = "No open position in " + symbol;
        return;
    }
    debug_log_line("hotkey close_position " + symbol + "\n");
    // The uid comes first, else the positionKey's code, else the empty text, which is passed to
    // the broker as it is.
    const std::string code = position_code(*position);
    const auto broker = app.broker;
    auto closed = broker->close_position(code, symbol);
    app.status = closed ? "Closing " + symbol : "Close error: " + closed.error().message();
}

void run_binding(App& app, const HotkeyBinding& binding) {
    // Every action needs an active symbol, so without one no binding runs, whatever its action.
    if (!app.active_symbol) {
        app.status = "No active symbol \u2014 navigate to a position or order first";
        return;
    }
    const std::string symbol = *app.active_symbol;
    if (binding.action == "limit_buy") {
        limit_order(app, binding, symbol, true);
    } else if (binding.action == "limit_sell") {
        limit_order(app, binding, symbol, false);
    } else if (binding.action == "close_position") {
        close_whole_position(app, symbol);
    } else if (binding.action == "close_half") {
        close_half(app, binding, symbol);
    } else {
        app.status = "Unknown hotkey action: " + binding.action;
    }
}

}  // namespace

std::optional<HotkeyKey> parse_hotkey_key(std::string_view text) {
    std::uint8_t modifiers = KeyModifiers::None;
    // Each word before a '+' is a modifier, and unknown words are skipped without error. Example:
    // "Ctrl+Shift+Up" sets Ctrl and Shift, then leaves "Up" for key_from_text.
    for (std::size_t plus = text.find('+'); plus != std::string_view::npos; plus = text.find('+')) {
        const std::string_view word = text.substr(0, plus);
        if (word == "Shift") {
            modifiers |= KeyModifiers::Shift;
        } else if (word == "Alt") {
            modifiers |= KeyModifiers::Alt;
        } else if (word == "Ctrl") {
            modifiers |= KeyModifiers::Ctrl;
        }
        text.remove_prefix(plus + 1);
    }
    const auto code = key_from_text(text);
    if (!code) return std::nullopt;
    return HotkeyKey{*code, KeyModifiers(modifiers)};
}

std::string position_code(const Position& position) {
    if (position.uid) return *position.uid;
    if (position.position_key && position.position_key->position_code) return *position.position_key->position_code;
    return std::string();
}

std::optional<double> hotkey_price(const App& app, std::string_view symbol, bool buy, std::optional<double> offset) {
    const auto found = app.state.quotes.find(std::string(symbol));
    if (found == app.state.quotes.end()) return std::nullopt;
    const Quote& quote = found->second;
    const std::optional<double>& side = buy ? quote.ask : quote.bid;
    // A buy uses the ask and a sell the bid; when that side is absent, the last trade is used.
    const std::optional<double> base = side ? side : quote.last;
    if (!base) return std::nullopt;
    // The offset is added as given for either side: an ask of 10.00 with offset -0.05 gives 9.95.
    return offset ? *base + *offset : *base;
}

void run_hotkeys(App& app, tui::KeyCode code, tui::KeyModifiers modifiers) {
    if (!app.broker) return;
    for (const auto& binding : app.config.hotkeys) {
        // Key texts are parsed again on every press, and a binding whose text names no key is
        // skipped without a status.
        const auto key = parse_hotkey_key(binding.key);
        if (!key || !binding_matches(*key, code, modifiers)) continue;
        // The first match decides, even when its action is unknown.
        run_binding(app, binding);
        return;
    }
}

}  // namespace halvoran::app
