/*
 * Drives the Order Entry dialog: opening it, editing its six fields, and sending an order to the
 * broker. open_order_entry resets the form, seeds the symbol from the selected row or the active
 * symbol, and subscribes to its quotes. handle_order_entry_key then routes each key to typing,
 * toggling, moving focus, sending or closing, and after each key that leaves the dialog open tries
 * to fill the price from the stored quote. send_order checks the symbol, the quantity and, for
 * limit orders, the price, and reports the result in form.message while the dialog stays open.
 */
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialog_text.hpp"
#include "halvoran/text.hpp"
#include "halvoran/app/dialogs.hpp"
#include "halvoran/app/order_table.hpp"
#include "halvoran/number_format.hpp"

namespace halvoran::app {

namespace {

using tui::Key;
namespace text = dialog_text;

// Indexes 3 to 5 are the side, order type and time-in-force toggles.
constexpr std::uint8_t kFieldSymbol = 0;
constexpr std::uint8_t kFieldQuantity = 1;
constexpr std::uint8_t kFieldPrice = 2;
constexpr std::uint8_t kFieldCount = 6;

// The symbol of the focused table's selected row, else the active symbol.
std::string opening_symbol(const App& app) {
    std::optional<std::string> chosen;
    if (app.focus == Focus::Orders) {
        if (const auto row = app.orders_table.selected()) {
            // The same newest-first view that order_at_row uses, so the selected row here is the
            // row the table shows; an order without an instrument falls back to the active symbol.
            const auto& orders = app.order_table.newest_first();
            if (*row < orders.size()) chosen = orders[*row]->instrument;
        }
    } else if (const auto row = app.positions_table.selected()) {
        if (*row < app.state.positions.size()) chosen = app.state.positions[*row].symbol;
    }
    if (chosen && !chosen->empty()) return *chosen;
    return app.active_symbol.value_or(std::string());
}

// Null for the three toggle fields, so Backspace does nothing there.
std::string* text_field(OrderEntryForm& form) {
    switch (form.field) {
        case kFieldSymbol: return &form.symbol;
        case kFieldQuantity: return &form.quantity;
        case kFieldPrice: return &form.price;
        default: return nullptr;
    }
}

void type_character(OrderEntryForm& form, char32_t c) {
    // On a toggle field only the space key acts.
    if (form.field > kFieldPrice) {
        if (c == U' ') toggle_order_entry_choice(form);
        return;
    }
    if (!text::is_typed_character(c)) return;
    if (form.field == kFieldSymbol) {
        // Only ASCII a–z are uppercased ('b' - 'a' + 'A' gives 'B'); other accepted characters go
        // in as typed.
        halvoran::append_utf8(form.symbol, c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c);
    } else if ((c >= U'0' && c <= U'9') || c == U'.') {
        halvoran::append_utf8(*text_field(form), c);
    }
}

void move_focus(App& app, bool forward) {
    OrderEntryForm& form = app.order_entry;
    // Leaving a filled symbol field subscribes to its quotes, so prefill_price can find a price
    // once one arrives.
    if (form.field == kFieldSymbol && !form.symbol.empty()) {
        if (const auto broker = app.broker) {
            // Quotes that cannot be subscribed simply do not arrive.
            (void)broker->subscribe_quotes({std::string_view(form.symbol)});
        }
    }
    // An out-of-range field counts as 0. Forward from 5 gives 0, and backward from 0 gives (0 + 6
    // - 1) % 6 = 5.
    const std::uint8_t field = form.field < kFieldCount ? form.field : 0;
    form.field = static_cast<std::uint8_t>(forward ? (field + 1) % kFieldCount
                                                   : (field + kFieldCount - 1) % kFieldCount);
}

// A positive, finite number; a digit string too long for a double reads as
// infinity elsewhere and must not become an order.
std::optional<double> positive_amount(std::string_view typed) {
    const auto value = text::read_decimal(text::trim(typed));
    // The negated comparison also rejects NaN, zero and negative values.
    if (!value || !std::isfinite(*value) || !(*value > 0.0)) return std::nullopt;
    return value;
}

void send_order(App& app) {
    OrderEntryForm& form = app.order_entry;
    const std::shared_ptr<Broker> broker = app.broker;
    if (!broker) {
        form.message = "Not connected";
        return;
    }
    // The symbol sent is trimmed and uppercased, while prefill_price looks up the form text
    // exactly as typed.
    const std::string symbol = to_upper(text::trim(form.symbol));
    if (symbol.empty()) {
        form.message = "Enter symbol";
        return;
    }
    const auto quantity = positive_amount(form.quantity);
    if (!quantity) {
        form.message = "Enter valid quantity";
        return;
    }
    // Any side other than kSideBuy is sent as SELL.
    const std::string_view side = form.side == kSideBuy ? "BUY" : "SELL";
    const bool limit = form.order_type == 0;
    const std::string_view order_type = limit ? "LIMIT" : "MARKET";
    const std::string_view tif = form.tif == 0 ? "DAY" : "GTC";
    std::optional<double> limit_price;
    // A market order sends no price and ignores whatever was typed in the price field.
    if (limit) {
        limit_price = positive_amount(form.price);
        if (!limit_price) {
            form.message = "Enter valid price";
            return;
        }
    }
    form.message = "Sending\u2026";
    auto placed = broker->place_order(symbol, side, order_type, *quantity, limit_price, std::nullopt, tif,
                                      std::nullopt, std::nullopt);
    // This replaces "Sending…" within the same call, with either the text place_order returns or
    // its error.
    form.message = placed ? "Sent: " + placed.value() : "Error: " + placed.error().message();
}

}  // namespace

void toggle_order_entry_choice(OrderEntryForm& form) {
    const auto flip = [](std::uint8_t& choice) { choice = choice == 0 ? 1 : 0; };
    // Other fields are left alone, so Left and Right on a text field do nothing.
    switch (form.field) {
        case 3: flip(form.side); break;
        case 4: flip(form.order_type); break;
        case 5: flip(form.tif); break;
        default: break;
    }
}

void prefill_price(App& app) {
    OrderEntryForm& form = app.order_entry;
    // A price is filled in only when the field is empty. If ask 101.25 was filled for a BUY,
    // toggling to SELL keeps 101.25 instead of taking the bid.
    if (!form.price.empty() || form.symbol.empty()) return;
    // The symbol exactly as typed: a trailing space finds no quote.
    const auto found = app.state.quotes.find(form.symbol);
    if (found == app.state.quotes.end()) return;
    const Quote& quote = found->second;
    std::optional<double> price = form.side == kSideBuy ? quote.ask : quote.bid;
    if (!price) price = quote.last;
    if (!price) return;
    form.price = format_fixed(*price, 2);
}

void open_order_entry(App& app, std::uint8_t side) {
    const std::shared_ptr<Broker> broker = app.broker;
    if (!broker) {
        app.status = "Not connected \u2014 press c to connect";
        return;
    }
    std::string symbol = opening_symbol(app);
    app.order_entry = OrderEntryForm{};
    // Any value other than kSideSell opens the form as a buy.
    app.order_entry.side = side == kSideSell ? kSideSell : kSideBuy;
    if (!symbol.empty()) {
        app.order_entry.symbol = symbol;
        // With a known symbol, focus starts on the quantity field.
        app.order_entry.field = kFieldQuantity;
        // Fills the price from a quote already stored, before the subscription below adds new
        // ones.
        prefill_price(app);
        (void)broker->subscribe_quotes({std::string_view(symbol)});
    }
    app.mode = Mode::OrderEntry;
}

void handle_order_entry_key(App& app, tui::KeyCode code, tui::KeyModifiers modifiers) {
    OrderEntryForm& form = app.order_entry;
    switch (code.key) {
        case Key::Char:
            type_character(form, code.ch);
            break;
        case Key::Left:
        case Key::Right:
            toggle_order_entry_choice(form);
            break;
        case Key::Backspace:
            if (std::string* typed = text_field(form)) text::pop_code_point(*typed);
            break;
        case Key::Tab:
            // Some terminals report Shift+Tab as Tab with the Shift bit.
            move_focus(app, !modifiers.contains(tui::KeyModifiers::Shift));
            break;
        case Key::BackTab:
            move_focus(app, false);
            break;
        case Key::Enter:
            send_order(app);
            // Enter and Esc return before the prefill. Esc leaves the form as it is, but the next
            // opening resets it.
            return;
        case Key::Esc:
            app.mode = Mode::Main;
            return;
        default:
            break;
    }
    // Runs after every other key, symbol edits included, so a price appears as soon as a quote for
    // the typed symbol is stored.
    prefill_price(app);
}

}  // namespace halvoran::app
