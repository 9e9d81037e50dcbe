#include "halvoran/app/main_keys.hpp"

#include "halvoran/app/connection.hpp"

namespace halvoran::app {

namespace {

using tui::Key;

std::size_t focused_rows(const App& app) {
    return app.focus == Focus::Positions ? app.state.positions.size() : app.order_table.size();
}

tui::TableState& focused_table(App& app) {
    return app.focus == Focus::Positions ? app.positions_table : app.orders_table;
}

void move_selection(App& app, bool down) {
    const std::size_t n = focused_rows(app);
    if (n == 0) return;
    auto& table = focused_table(app);
    const std::size_t row = table.selected().value_or(0);
    if (down) {
        table.select((row + 1) % n);
    } else {
        table.select(row == 0 || !table.selected() ? n - 1 : row - 1);
    }
}

void switch_focus(App& app) {
    if (app.focus == Focus::Positions) {
        if (!app.orders_table.selected() && !app.order_table.empty()) app.orders_table.select(0);
        app.focus = Focus::Orders;
    } else {
        if (!app.positions_table.selected() && !app.state.positions.empty()) app.positions_table.select(0);
        app.focus = Focus::Positions;
    }
}

}  // namespace

bool handle_main_key(App& app, tui::KeyCode code, tui::KeyModifiers /*modifiers*/) {
    // The command keys act whatever modifiers are held; only hotkeys look at them.
    switch (code.key) {
        case Key::Up:
            move_selection(app, false);
            return false;
        case Key::Down:
            move_selection(app, true);
            return false;
        case Key::Tab:
            switch_focus(app);
            return false;
        case Key::Char:
            break;
        default:
            return false;
    }
    switch (code.ch) {
        case U'k':
            move_selection(app, false);
            return false;
        case U'j':
            move_selection(app, true);
            return false;
        case U'q':
            return true;
        case U'd':
            if (app.broker || app.connecting) {
                disconnect(app);
            } else {
                app.status = "Not connected";
            }
            return false;
        default:
            return false;
    }
}

}  // namespace halvoran::app
