#include "halvoran/app/dialogs.hpp"

namespace halvoran::app {

namespace {
void close_on_esc(App& app, tui::KeyCode code) {
    if (code.key == tui::Key::Esc) app.mode = Mode::Main;
}
}  // namespace

// The dialogs themselves come with their forms' handling; until then Esc
// returns to the main screen.
void handle_order_entry_key(App& app, tui::KeyCode code, tui::KeyModifiers) { close_on_esc(app, code); }
void handle_switch_account_key(App& app, tui::KeyCode code, tui::KeyModifiers) { close_on_esc(app, code); }
void handle_config_key(App& app, tui::KeyCode code, tui::KeyModifiers) { close_on_esc(app, code); }

void draw_dialog(tui::Frame&, tui::Rect, const App&) {}

}  // namespace halvoran::app
