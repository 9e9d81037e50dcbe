#include "halvoran/app/app.hpp"

#include <utility>

namespace halvoran::app {

ConfigForm config_form_from_config(const Config& config, CredentialStore& store) {
    ConfigForm form;
    auto creds = load_credentials(store);
    if (creds.ok()) {
        form.username = std::move(creds.value().username);
        form.password = std::move(creds.value().password);
        form.credentials_loaded = true;
    }
    form.url = config.broker.base_url;
    form.broker = config.broker.broker_type == BrokerType::Ibkr ? 1 : 0;
    form.gateway = config.broker.gateway_address.value_or("");
    form.client_id = config.broker.client_id ? std::to_string(*config.broker.client_id) : std::string();
    form.account = config.account.id.value_or("");
    form.allow_live = config.account.allow_live;
    form.debug_log = config.tui.debug_log.value_or("");
    return form;
}

App make_app(Config config, CredentialStore& store) {
    App app;
    app.refresh_ms = config.tui.refresh_ms;
    app.config_form = config_form_from_config(config, store);
    app.config = std::move(config);
    app.credential_store = &store;
    return app;
}

}  // namespace halvoran::app
