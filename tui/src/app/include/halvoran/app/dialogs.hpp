#pragma once

// Key handlers of the three dialogs, called by the event loop by mode.

#include "halvoran/app/app.hpp"
#include "halvoran/tui/event.hpp"
#include "halvoran/tui/terminal.hpp"

namespace halvoran::app {

void handle_order_entry_key(App& app, tui::KeyCode code, tui::KeyModifiers modifiers);
void handle_switch_account_key(App& app, tui::KeyCode code, tui::KeyModifiers modifiers);
void handle_config_key(App& app, tui::KeyCode code, tui::KeyModifiers modifiers);

// Draws the dialog of `app.mode` over the main screen; nothing in Mode::Main.
void draw_dialog(tui::Frame& frame, tui::Rect area, const App& app);

}  // namespace halvoran::app
