/*
 * Builds the starting App by filling its config form from the config and store before moving the
 * config in, and keeps the store by address.
 */
#include "halvoran/app/app.hpp"

#include <utility>

namespace halvoran::app {

App make_app(Config config, CredentialStore& store) {
    App app;
    app.refresh_ms = config.tui.refresh_ms;
    app.config_form = config_form_from_config(config, store);
    app.config = std::move(config);
    app.credential_store = &store;
    return app;
}

}  // namespace halvoran::app
