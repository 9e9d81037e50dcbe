#pragma once

// The three dialogs over the main screen: Order Entry, Switch Account and
// Configuration. Their openers are called by the main-screen keys, their
// key handlers by the event loop by mode, and draw_dialog by draw.

#include <cstdint>
#include <string>
#include <string_view>

#include "halvoran/app/app.hpp"
#include "halvoran/tui/event.hpp"
#include "halvoran/tui/style.hpp"
#include "halvoran/tui/terminal.hpp"

namespace halvoran::app {

// ---- Order Entry ----------------------------------------------------------

inline constexpr std::uint8_t kSideBuy = 0;
inline constexpr std::uint8_t kSideSell = 1;

// Keys b (kSideBuy) and s (kSideSell). Without a broker only the status
// changes. Otherwise the form starts afresh on the focused row's symbol (or
// the active symbol), prefills the price, subscribes quotes and opens.
void open_order_entry(App& app, std::uint8_t side);

void handle_order_entry_key(App& app, tui::KeyCode code, tui::KeyModifiers modifiers);

// Flips side, order type or time in force when one of them has the focus.
void toggle_order_entry_choice(OrderEntryForm& form);

// Fills an empty price from the quote of the typed symbol: ask for a buy,
// bid for a sell, else last, with two decimals. A typed price is kept.
void prefill_price(App& app);

// ---- Switch Account -------------------------------------------------------

// Key a: needs a broker and at least one account; puts the cursor on the
// current account and opens the dialog, or says why not in the status.
void open_switch_account(App& app);

void handle_switch_account_key(App& app, tui::KeyCode code, tui::KeyModifiers modifiers);

// ---- Configuration --------------------------------------------------------

// Esc on the main screen: the form is built anew from the configuration and
// the credential store, with or without a connection.
void open_config_dialog(App& app);

void handle_config_key(App& app, tui::KeyCode code, tui::KeyModifiers modifiers);

// Flips the broker or the allow-live choice when one of them has the focus.
void toggle_config_choice(ConfigForm& form);

// The store the Configuration dialog uses: the App's own, else the
// process-wide one.
CredentialStore& credential_store_of(const App& app);

// ---- Drawing --------------------------------------------------------------

// A Configuration field: the value and the cursor mark when it has the
// focus, else the value padded to 42 characters (never cut).
struct FieldText {
    std::string text;
    tui::Style style;
};
FieldText field_text(std::uint8_t focused, std::string_view value, std::uint8_t field);

// Draws the dialog of `app.mode` over the main screen; nothing in Mode::Main.
// Only the Switch Account list's scroll offset of `app` changes.
void draw_dialog(tui::Frame& frame, tui::Rect area, App& app);

}  // namespace halvoran::app
