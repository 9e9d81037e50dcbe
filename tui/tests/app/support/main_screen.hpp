/*
 * A gtest fixture that gives each main-screen key test an App wired to a fake broker, one account
 * A1 that is both listed and current, an empty hotkey table and an in-memory credential store. The
 * debug log is written into a per-test temporary directory. press() runs a key through the
 * main-screen handler and returns its result, quote() seeds one symbol's quote, and debug_lines()
 * reads the log back.
 */
#pragma once

// A main screen connected to a fake broker, with its own debug log, for the
// tests of the main-screen keys.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "halvoran/app/debug_log.hpp"
#include "halvoran/app/main_keys.hpp"
#include "halvoran/testing/memory_credential_store.hpp"
#include "halvoran/testing/temp_dir.hpp"
#include "fake_broker.hpp"
#include "fixtures.hpp"

namespace halvoran::testing {

class MainScreen : public ::testing::Test {
protected:
    void SetUp() override {
        app::open_debug_log((dir_ / "debug.log").string());
        app.broker = broker;
        app.broker_name = "fake";
        app.state.accounts = {account("A1")};
        app.state.current_account = account("A1");
        app.config.hotkeys.clear();
        app.credential_store = &store;
    }
    bool press(tui::KeyCode code, tui::KeyModifiers mods = {}) { return app::handle_main_key(app, code, mods); }
    bool press(char32_t ch, tui::KeyModifiers mods = {}) { return press(tui::KeyCode::character(ch), mods); }

    void quote(const std::string& symbol, std::optional<double> bid, std::optional<double> ask,
               std::optional<double> last) {
        Quote q;
        q.symbol = symbol;
        q.bid = bid;
        q.ask = ask;
        q.last = last;
        app.state.quotes[symbol] = q;
    }

    std::vector<std::string> debug_lines() const {
        std::ifstream in(dir_ / "debug.log");
        std::vector<std::string> lines;
        // Re-reads the whole file on each call rather than only the lines since the last read.
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    MemoryCredentialStore store;
    std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
    app::App app;

private:
    TempDir tmp_;
    // dir_ refers into tmp_, so tmp_ must stay declared above it for the reference to bind to an
    // already constructed object.
    const std::filesystem::path& dir_ = tmp_.path();
};

}  // namespace halvoran::testing
