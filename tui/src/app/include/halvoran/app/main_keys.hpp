#pragma once

#include "halvoran/app/app.hpp"
#include "halvoran/tui/event.hpp"

namespace halvoran::app {

// One key press on the main screen; true means quit (q only). Never fails:
// problems end as status texts.
bool handle_main_key(App& app, tui::KeyCode code, tui::KeyModifiers modifiers);

}  // namespace halvoran::app
