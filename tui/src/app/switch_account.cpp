/*
 * Drives the account-switch dialog. open_switch_account enters Mode::SwitchAccount with the cursor
 * on the current account. handle_switch_account_key moves that cursor with wrap-around, picks with
 * Enter and leaves with Esc or q. choose_account refuses a live account unless allow_live is set,
 * asks the broker to switch, clears the order table and requests today's order history.
 */
#include <memory>
#include <string>

#include "halvoran/app/debug_log.hpp"
#include "halvoran/app/dialogs.hpp"
#include "halvoran/app/time_window.hpp"

namespace halvoran::app {

namespace {

using tui::Key;

// A copy of the shared pointer keeps the broker alive through both calls even if app.broker is
// replaced meanwhile.
void choose_account(App& app) {
    const std::shared_ptr<Broker> broker = app.broker;
    if (!broker) return;
    const auto& accounts = app.state.accounts;
    // The list may have shrunk since the dialog opened; then nothing happens and the dialog stays
    // open.
    if (app.account_cursor >= accounts.size()) return;
    const Account& account = accounts[app.account_cursor];
    // A blocked choice also leaves the dialog open, with the reason in the status line.
    if (!app.config.account.allow_live && !account.is_paper()) {
        app.status = "Blocked: " + account.id + " is a live account (enable allow_live to trade live)";
        return;
    }
    // A copy: the call may not keep a reference into a list that events change.
    const std::string id = account.id;
    auto switched = broker->switch_account(id);
    if (switched) {
        app.order_table.clear();
        app.status = "Switching to " + id;
        const TimeWindow window = today_window_ms();
        auto history = broker->request_order_history(window.start, window.now);
        // A failed history request is only logged; the status still reads "Switching to".
        if (!history) {
            debug_log_line("request_order_history after switch failed: " + history.error().message() + "\n");
        }
    } else {
        app.status = "Switch error: " + switched.error().message();
    }
    app.mode = Mode::Main;
}

}  // namespace

void open_switch_account(App& app) {
    if (!app.broker) {
        app.status = "Not connected";
        return;
    }
    const auto& accounts = app.state.accounts;
    if (accounts.empty()) {
        app.status = "No accounts available";
        return;
    }
    // With a current account not in the list, the cursor goes to 0; with no current account, it
    // keeps its last position.
    if (const auto& current = app.state.current_account) {
        app.account_cursor = 0;
        for (std::size_t i = 0; i < accounts.size(); ++i) {
            if (accounts[i].id == current->id) {
                app.account_cursor = i;
                break;
            }
        }
    }
    app.mode = Mode::SwitchAccount;
}

void handle_switch_account_key(App& app, tui::KeyCode code, tui::KeyModifiers /*modifiers*/) {
    const std::size_t n = app.state.accounts.size();
    const bool is_char = code.key == Key::Char;
    if (code.key == Key::Up || (is_char && code.ch == U'k')) {
        // Wraps at both ends: with 3 accounts, Up from 0 gives 2, and Down from 2 gives 0.
        if (n > 0) app.account_cursor = (app.account_cursor == 0 ? n : app.account_cursor) - 1;
    } else if (code.key == Key::Down || (is_char && code.ch == U'j')) {
        if (n > 0) app.account_cursor = (app.account_cursor + 1) % n;
    } else if (code.key == Key::Enter) {
        choose_account(app);
    } else if (code.key == Key::Esc || (is_char && code.ch == U'q')) {
        app.mode = Mode::Main;
    }
}

}  // namespace halvoran::app
