// The Configuration dialog's form: how it is filled, its focus cycles and
// the keys that edit it. Saving is in config_dialog_save_test.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvoran/app/dialogs.hpp"
#include "halvoran/testing/memory_credential_store.hpp"

namespace halvoran::app {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::MemoryCredentialStore;
using tui::Key;
using tui::KeyCode;
using tui::KeyModifiers;

// Wires an App to an in-memory credential store and a known base URL. press and type go through
// handle_config_key one key at a time, and type sends one key per code point.
struct Dialog {
    MemoryCredentialStore store;
    App app;

    Dialog() {
        app.credential_store = &store;
        app.config.broker.base_url = "https://demo.example";
    }
    ConfigForm& form() { return app.config_form; }
    void open() { open_config_dialog(app); }
    void press(KeyCode code, KeyModifiers mods = {}) { handle_config_key(app, code, mods); }
    void press(Key key, KeyModifiers mods = {}) { press(KeyCode::named(key), mods); }
    void type(std::u32string_view text) {
        for (char32_t c : text) press(KeyCode::character(c));
    }
};

TEST(ConfigForm, FilledFromTheConfigAndTheCredentialStore) {
    Config config;
    config.broker.broker_type = BrokerType::Ibkr;
    config.broker.base_url = "https://x.example";
    config.broker.gateway_address = "10.0.0.2:4001";
    // A negative client id must come back as text with its sign, "-5".
    config.broker.client_id = -5;
    config.account.id = "ACC1";
    config.account.allow_live = true;
    config.tui.debug_log = "~/halvoran.log";

    MemoryCredentialStore store;
    store.put("username", "trader \u00e9");
    store.put("password", "s3cret");
    const ConfigForm form = config_form_from_config(config, store);
    EXPECT_EQ(form.url, "https://x.example");
    EXPECT_EQ(form.username, "trader \u00e9");
    EXPECT_EQ(form.password, "s3cret");
    EXPECT_EQ(form.gateway, "10.0.0.2:4001");
    EXPECT_EQ(form.client_id, "-5");
    EXPECT_EQ(form.account, "ACC1");
    EXPECT_EQ(form.debug_log, "~/halvoran.log");
    EXPECT_EQ(form.message, "");
    // broker is an index: 1 for Ibkr, while a default Config gives 0.
    EXPECT_EQ(form.broker, 1);
    EXPECT_TRUE(form.allow_live);
    EXPECT_EQ(form.field, 0);
    // credentials_loaded is true only when both the username and the password could be read.
    EXPECT_TRUE(form.credentials_loaded);

    // Nothing stored, or a store that cannot be read: empty fields, no message.
    MemoryCredentialStore empty;
    const ConfigForm bare = config_form_from_config(Config{}, empty);
    EXPECT_EQ(bare.username, "");
    EXPECT_EQ(bare.password, "");
    EXPECT_EQ(bare.gateway, "");
    EXPECT_EQ(bare.client_id, "");
    EXPECT_EQ(bare.account, "");
    EXPECT_EQ(bare.debug_log, "");
    EXPECT_EQ(bare.message, "");
    EXPECT_EQ(bare.broker, 0);
    EXPECT_FALSE(bare.credentials_loaded);

    // A failed password read also drops the username that did read, so the form never holds half a
    // pair.
    store.fail_reads("password", StoreError{StoreError::Kind::NoAccess, "locked"});
    const ConfigForm locked = config_form_from_config(config, store);
    EXPECT_EQ(locked.username, "") << "a half-read pair is dropped";
    EXPECT_FALSE(locked.credentials_loaded);
}

// From the cases below, fields 1 to 3 (URL, user name, password) belong to one broker and 4 to 5
// (gateway, client id) to the other, while 0, 6, 7 and 8 are shared. Tab skips the other broker's
// fields and wraps from 8 to 0, BackTab runs the other way, Shift turns Tab into BackTab, and Ctrl
// changes nothing.
TEST(ConfigKeys, FocusCyclesSkipTheOtherBrokersFields) {
    struct Case {
        const char* name;
        std::uint8_t broker;
        bool back;
        KeyModifiers mods;
        std::vector<int> visited;
    };
    const Case cases[] = {
        {"dxTrade, Tab", 0, false, {}, {1, 2, 3, 6, 7, 8, 0}},
        {"IBKR, Tab", 1, false, {}, {4, 5, 6, 7, 8, 0}},
        {"dxTrade, back", 0, true, {}, {8, 7, 6, 3, 2, 1, 0}},
        {"IBKR, back", 1, true, {}, {8, 7, 6, 5, 4, 0}},
        {"dxTrade, Tab with Shift", 0, false, KeyModifiers::Shift, {8, 7, 6, 3, 2, 1, 0}},
        {"IBKR, Tab with Shift", 1, false, KeyModifiers::Shift, {8, 7, 6, 5, 4, 0}},
        {"Ctrl+Tab is Tab", 1, false, KeyModifiers::Ctrl, {4, 5, 6, 7, 8, 0}},
    };
    for (const auto& c : cases) {
        Dialog d;
        d.open();
        // The broker is set after open so that opening does not replace it; focus starts at field
        // 0.
        d.form().broker = c.broker;
        std::vector<int> visited;
        // The press count equals the expected list's length, so the last entry checks the wrap
        // back to field 0.
        for (std::size_t i = 0; i < c.visited.size(); ++i) {
            d.press(c.back ? Key::BackTab : Key::Tab, c.mods);
            visited.push_back(d.form().field);
        }
        EXPECT_THAT(visited, ElementsAreArray(c.visited)) << c.name;
    }
}

TEST(ConfigKeys, TypingPerField) {
    struct Case {
        const char* name;
        std::uint8_t field;
        std::u32string typed;
        // A pointer to member picks which text field of the form the case checks.
        std::string ConfigForm::*text;
        std::string expected;
    };
    // Typing appends to what the field already holds, as the URL case shows with the opened base
    // URL. The client id keeps digits only, so "2a0 -0+1" becomes "2001". U+0007 and U+0085 are
    // dropped as control characters.
    const Case cases[] = {
        {"URL as typed", 1, U" h:/x ", &ConfigForm::url, "https://demo.example h:/x "},
        {"user name, spaces too", 2, U"a b ", &ConfigForm::username, "a b "},
        {"password, any character", 3, U"p\u00e4ss!", &ConfigForm::password, "p\u00e4ss!"},
        {"gateway", 4, U"host:4002", &ConfigForm::gateway, "host:4002"},
        {"client id takes digits only", 5, U"2a0 -0+1", &ConfigForm::client_id, "2001"},
        {"account", 6, U"ACC 1", &ConfigForm::account, "ACC 1"},
        {"debug log", 8, U"~/d.log", &ConfigForm::debug_log, "~/d.log"},
        {"control characters are not text", 2, U"a\u0007\u0085b", &ConfigForm::username, "ab"},
    };
    for (const auto& c : cases) {
        Dialog d;
        d.open();
        d.form().field = c.field;
        d.type(c.typed);
        EXPECT_EQ(d.form().*c.text, c.expected) << c.name;
    }
}

// Space, Left and Right each flip a two-way choice whichever way it points, as Right turning
// allow_live from true back to false shows; field 0 is the broker and field 7 is allow_live.
TEST(ConfigKeys, ChoicesFlipWithSpaceLeftAndRightOnlyOnTheirField) {
    Dialog d;
    d.open();
    d.press(KeyCode::character(U' '));
    EXPECT_EQ(d.form().broker, 1);
    d.press(Key::Left);
    EXPECT_EQ(d.form().broker, 0);
    d.press(Key::Right);
    EXPECT_EQ(d.form().broker, 1);
    d.type(U"x1");
    EXPECT_EQ(d.form().broker, 1) << "other characters do nothing on a choice";

    d.form().field = 7;
    d.press(KeyCode::character(U' '));
    EXPECT_TRUE(d.form().allow_live);
    d.press(Key::Right);
    EXPECT_FALSE(d.form().allow_live);

    // The snapshot is taken after moving focus to field 5, so the comparison covers only the two
    // key presses.
    const ConfigForm before = [&] {
        d.form().field = 5;
        return d.form();
    }();
    d.press(KeyCode::character(U' '));
    d.press(Key::Left);
    EXPECT_EQ(d.form(), before) << "space and arrows do nothing on the client id";
}

// Backspace removes a whole code point: the first press drops the three-byte euro sign, the second
// the two-byte e acute.
TEST(ConfigKeys, BackspaceRemovesOneCodePointOfTheFocusedText) {
    Dialog d;
    d.open();
    d.form().field = 3;
    d.form().password = "a\u00e9\u20ac";
    d.press(Key::Backspace);
    EXPECT_EQ(d.form().password, "a\u00e9");
    d.press(Key::Backspace);
    EXPECT_EQ(d.form().password, "a");
    // On a choice field Backspace changes neither the choice nor any text.
    d.form().field = 0;
    d.press(Key::Backspace);
    EXPECT_EQ(d.form().broker, 0);
    EXPECT_EQ(d.form().password, "a");
}

// Enter with a URL of spaces fails the check and sets the message. Backspace, typing and arrows
// keep it, while Tab and BackTab clear any message, a save error included.
TEST(ConfigKeys, TabEmptiesTheMessageOtherKeysLeaveIt) {
    Dialog d;
    d.open();
    d.form().field = 1;
    d.form().url = "   ";
    d.press(Key::Enter);
    EXPECT_EQ(d.form().message, "URL is required");
    d.press(Key::Backspace);
    d.type(U"x");
    d.press(Key::Left);
    EXPECT_EQ(d.form().message, "URL is required");
    d.press(Key::Tab);
    EXPECT_EQ(d.form().message, "");
    d.form().message = "Save error: x";
    d.press(Key::BackTab);
    EXPECT_EQ(d.form().message, "");
}

// Esc returns to the main mode with the config and the store untouched. The store sees only the
// two reads made by open, and a later open refills the form from them with focus back on field 0.
TEST(ConfigKeys, EscDiscardsTheEditsAndTheNextOpeningStartsAfresh) {
    Dialog d;
    d.store.put("username", "kept");
    d.store.put("password", "pw");
    d.open();
    EXPECT_EQ(d.app.mode, Mode::Configuration);
    const Config before = d.app.config;
    d.form().field = 1;
    d.type(U"/edited");
    d.form().field = 2;
    d.type(U"X");
    d.press(Key::Esc);

    EXPECT_EQ(d.app.mode, Mode::Main);
    EXPECT_EQ(d.app.config, before);
    EXPECT_EQ(d.store.get("username"), "kept");
    EXPECT_THAT(d.store.operations(), ElementsAre("read username", "read password"));

    d.open();
    EXPECT_EQ(d.form().url, "https://demo.example");
    EXPECT_EQ(d.form().username, "kept");
    EXPECT_EQ(d.form().field, 0);
}

}  // namespace
}  // namespace halvoran::app
