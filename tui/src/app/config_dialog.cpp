/*
 * Drives the configuration dialog, a form of nine fields indexed 0 to 8 that is built from the
 * config and credential store, edited key by key, and then validated and saved. handle_config_key
 * routes each key. Characters go to the focused text field or toggle the two choice fields, Tab
 * moves the focus past the other broker's fields, Enter validates and writes the credentials and
 * config, and Esc drops the edits. The broker choice is 0 for dxTrade and 1 for Interactive
 * Brokers, and on save only the chosen broker's settings stay in the config.
 */
#include <optional>
#include <string>
#include <utility>

#include "dialog_text.hpp"
#include "halvoran/text.hpp"
#include "halvoran/app/debug_log.hpp"
#include "halvoran/app/dialogs.hpp"

namespace halvoran::app {

namespace {

using tui::Key;
namespace text = dialog_text;

// Indexes of the two toggled choices and of the digits-only client id; text_field maps the
// remaining indexes.
constexpr std::uint8_t kFieldBroker = 0;
constexpr std::uint8_t kFieldClientId = 5;
constexpr std::uint8_t kFieldAllowLive = 7;

bool ibkr_chosen(const ConfigForm& form) { return form.broker == 1; }

// The broker and allow-live choices (0 and 7) and any index past 8 have no string, so typing and
// Backspace do nothing there.
std::string* text_field(ConfigForm& form) {
    switch (form.field) {
        case 1: return &form.url;
        case 2: return &form.username;
        case 3: return &form.password;
        case 4: return &form.gateway;
        case 5: return &form.client_id;
        case 6: return &form.account;
        case 8: return &form.debug_log;
        default: return nullptr;
    }
}

// The focus never lands on the other broker's fields: dxTrade cycles
// 0 1 2 3 6 7 8, Interactive Brokers 0 4 5 6 7 8.
std::uint8_t next_field(std::uint8_t field, bool ibkr) {
    // Only fields 0 and 3 depend on the broker; an out-of-range index falls back to 0, the broker
    // choice.
    switch (field) {
        case 0: return ibkr ? 4 : 1;
        case 3: return 6;
        case 8: return 0;
        case 1: case 2: case 4: case 5: case 6: case 7: return static_cast<std::uint8_t>(field + 1);
        default: return 0;
    }
}

// Steps backwards through the same cycles: 4 returns to 0, and 6 returns to the chosen broker's
// last field, so dxTrade steps back 6 3 2 1 0 8 7 6 and IBKR steps back 6 5 4 0.
std::uint8_t previous_field(std::uint8_t field, bool ibkr) {
    switch (field) {
        case 0: return 8;
        case 4: return 0;
        case 6: return ibkr ? 5 : 3;
        case 1: case 2: case 3: case 5: case 7: case 8: return static_cast<std::uint8_t>(field - 1);
        default: return 0;
    }
}

void type_character(ConfigForm& form, char32_t c) {
    // On a choice field only Space acts, by toggling it; every other character is dropped.
    if (form.field == kFieldBroker || form.field == kFieldAllowLive) {
        if (c == U' ') toggle_config_choice(form);
        return;
    }
    std::string* typed = text_field(form);
    if (typed == nullptr || !text::is_typed_character(c)) return;
    // The client id accepts only ASCII digits, so minus signs and letters never enter the field.
    if (form.field == kFieldClientId && (c < U'0' || c > U'9')) return;
    halvoran::append_utf8(*typed, c);
}

// An empty trimmed value becomes no value, so the config holds nothing rather than an empty
// string.
std::optional<std::string> present_unless_empty(std::string_view value) {
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

// Every field is trimmed before it is checked, so a URL of only spaces counts as missing; each
// failure leaves the dialog open with form.message explaining why.
void validate_and_save(App& app) {
    ConfigForm& form = app.config_form;
    const std::string url(text::trim(form.url));
    const std::string gateway(text::trim(form.gateway));
    const std::string client_id(text::trim(form.client_id));
    const std::string account(text::trim(form.account));
    const std::string debug_log(text::trim(form.debug_log));
    BrokerConfig& broker = app.config.broker;

    if (!ibkr_chosen(form)) {
        if (url.empty()) {
            form.message = "URL is required";
            return;
        }
        // After a failed load the two empty fields say nothing about what the
        // store holds; writing them would wipe working credentials.
        const bool unknown_and_untouched = !form.credentials_loaded && form.username.empty() && form.password.empty();
        if (!unknown_and_untouched) {
            // Credentials are stored before any broker field changes, so a keyring error stops the
            // save with the dxTrade settings untouched.
            auto stored = save_credentials(form.username, form.password, credential_store_of(app));
            if (!stored) {
                form.message = "Keyring error: " + stored.error().message();
                return;
            }
        }
        broker.broker_type = BrokerType::DxTrade;
        broker.base_url = url;
        // Clearing the other broker's settings keeps only the chosen one in the saved config; the
        // IBKR branch clears base_url in the same way.
        broker.gateway_address.reset();
        broker.client_id.reset();
    } else {
        if (gateway.empty()) {
            form.message = "Gateway address is required";
            return;
        }
        broker.broker_type = BrokerType::Ibkr;
        broker.gateway_address = gateway;
        broker.client_id = text::read_int32(client_id);
        broker.base_url.clear();
    }

    app.config.account.id = present_unless_empty(account);
    app.config.account.allow_live = form.allow_live;
    app.config.tui.debug_log = present_unless_empty(debug_log);
    // An emptied path leaves the open debug log open.
    if (!debug_log.empty()) open_debug_log(debug_log);

    // Always the default path, also when start-up read a file named on the
    // command line.
    auto saved = save_config(app.config);
    if (!saved) {
        form.message = "Save error: " + saved.error().message();
        return;
    }
    // Only a successful save returns to the main view; a live connection keeps using its old
    // settings until it reconnects.
    app.mode = Mode::Main;
    app.status = app.broker ? "Config saved \u2014 reconnect to apply" : "Config saved";
}

}  // namespace

// Falls back to default_credential_store when the App was built without a store.
CredentialStore& credential_store_of(const App& app) {
    return app.credential_store != nullptr ? *app.credential_store : default_credential_store();
}

// A failed credential load leaves both fields empty and credentials_loaded false, which
// validate_and_save relies on so that it does not overwrite the stored credentials.
ConfigForm config_form_from_config(const Config& config, CredentialStore& store) {
    ConfigForm form;
    auto creds = load_credentials(store);
    if (creds.ok()) {
        form.username = std::move(creds.value().username);
        form.password = std::move(creds.value().password);
        form.credentials_loaded = true;
    }
    form.url = config.broker.base_url;
    // Any broker type other than Ibkr maps to choice 0, dxTrade.
    form.broker = config.broker.broker_type == BrokerType::Ibkr ? 1 : 0;
    form.gateway = config.broker.gateway_address.value_or("");
    form.client_id = config.broker.client_id ? std::to_string(*config.broker.client_id) : std::string();
    form.account = config.account.id.value_or("");
    form.allow_live = config.account.allow_live;
    form.debug_log = config.tui.debug_log.value_or("");
    return form;
}

// Reloads the credentials and refills every field from the current config on each opening, so the
// form reflects what was last saved.
void open_config_dialog(App& app) {
    app.config_form = config_form_from_config(app.config, credential_store_of(app));
    app.mode = Mode::Configuration;
}

// On a text field Left and Right change nothing; only fields 0 and 7 toggle.
void toggle_config_choice(ConfigForm& form) {
    if (form.field == kFieldBroker) {
        form.broker = form.broker == 1 ? 0 : 1;
    } else if (form.field == kFieldAllowLive) {
        form.allow_live = !form.allow_live;
    }
}

void handle_config_key(App& app, tui::KeyCode code, tui::KeyModifiers modifiers) {
    ConfigForm& form = app.config_form;
    switch (code.key) {
        case Key::Char:
            type_character(form, code.ch);
            break;
        case Key::Left:
        case Key::Right:
            toggle_config_choice(form);
            break;
        case Key::Backspace:
            if (std::string* typed = text_field(form)) text::pop_code_point(*typed);
            break;
        case Key::Tab:
        case Key::BackTab: {
            // Some terminals report Shift+Tab as Tab with the Shift bit.
            const bool back = code.key == Key::BackTab || modifiers.contains(tui::KeyModifiers::Shift);
            form.field = back ? previous_field(form.field, ibkr_chosen(form)) : next_field(form.field, ibkr_chosen(form));
            // Any focus move clears the last validation message.
            form.message.clear();
            break;
        }
        case Key::Enter:
            validate_and_save(app);
            break;
        case Key::Esc:
            // The edits go: the next opening builds the form anew.
            app.mode = Mode::Main;
            break;
        default:
            break;
    }
}

}  // namespace halvoran::app
