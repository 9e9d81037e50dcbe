#pragma once

// A fake TWS on loopback and a client connected to it, with short bounds so
// a missing answer fails a test in a second instead of hanging it.

#include "fake_tws/fake_tws.hpp"
#include "halvoran/tws/client.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace halvoran::tws::testing {

using namespace std::chrono_literals;

inline Bounds short_bounds() {
    Bounds b;
    b.connect_stage = 2000ms;
    b.foreground = 2000ms;
    b.background = 2000ms;
    return b;
}

inline std::shared_ptr<Client> connect_to(const fake_tws::FakeTws& tws, int client_id = 2001,
                                          Bounds bounds = short_bounds()) {
    auto c = Client::connect("127.0.0.1", tws.port(), client_id, bounds);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
    return c.ok() ? c.value() : nullptr;
}

// The next message of a reader, failing the test on anything but a message.
inline Message next_message(Reader& r) {
    auto m = r.next(2000ms);
    if (!m.ok()) {
        ADD_FAILURE() << "reader failed: " << m.error().message();
        return ErrorMessage{};
    }
    if (!m.value()) {
        ADD_FAILURE() << "reader ended";
        return ErrorMessage{};
    }
    return *m.value();
}

template <class T>
T next_as(Reader& r) {
    Message m = next_message(r);
    if (auto* v = std::get_if<T>(&m)) return *v;
    ADD_FAILURE() << "unexpected message kind " << m.index();
    return T{};
}

// The reader's next answer is a failure whose text holds `words`.
inline void expect_failure(Reader& r, const std::string& words) {
    auto m = r.next(2000ms);
    ASSERT_FALSE(m.ok()) << "expected a failure holding \"" << words << "\"";
    EXPECT_NE(client_error_text(m.error()).find(words), std::string::npos) << client_error_text(m.error());
}

// Once this returns, the fake has recorded everything the client wrote
// before the call: a later request, read in order on the same connection.
// Tests that something was not sent check after it.
inline void wait_written(const fake_tws::FakeTws& tws, Client& client) {
    const std::size_t before = tws.received(17).size();
    auto later = client.request_managed_accounts();
    ASSERT_TRUE(later.ok()) << later.error().message();
    ASSERT_TRUE(tws.wait_for(17, before + 1));
}

inline fake_tws::Options at_version(int sv) {
    fake_tws::Options o;
    o.server_version = sv;
    return o;
}

}  // namespace halvoran::tws::testing
