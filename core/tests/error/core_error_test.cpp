/*
 * Checks the exact text each CoreError kind renders, how HTTP failures and std::error_code values
 * become errors, and that Result holds either a value or an error. Each table row pairs a
 * constructed error with the string message() must return, so the exact wording of every kind is
 * pinned here.
 */
#include "halvoran/error.hpp"

#include <gtest/gtest.h>

#include <string>

using halvoran::CoreError;
using halvoran::HttpFailure;

TEST(CoreError, DisplayTexts) {
    struct Case {
        CoreError error;
        std::string text;
    };
    // In the live_account_guard rows the optional second argument is printed as None or
    // Some(value), and all three rows, true included, expect the same refusal wording.
    const Case cases[] = {
        {CoreError::config("x"), "config error: x"},
        {CoreError::login("x"), "login failed: x"},
        {CoreError::http("x"), "HTTP error: x"},
        {CoreError::websocket("x"), "WebSocket error: x"},
        {CoreError::Json{"bad"}, "JSON error: bad"},
        {CoreError::from_io_message("disk"), "IO error: disk"},
        {CoreError::live_account_guard("A1", std::nullopt),
         "live account guard: account A1 is not a paper account (paperMoney=None). "
         "Set allow_live = true to trade on live accounts."},
        {CoreError::live_account_guard("A2", false),
         "live account guard: account A2 is not a paper account (paperMoney=Some(false)). "
         "Set allow_live = true to trade on live accounts."},
        {CoreError::live_account_guard("A3", true),
         "live account guard: account A3 is not a paper account (paperMoney=Some(true)). "
         "Set allow_live = true to trade on live accounts."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(CoreError, FromHttpError) {
    struct Case {
        HttpFailure failure;
        std::string text;
    };
    // With a status the text is "HTTP <status> from <url>: <body>". A missing body leaves the tail
    // empty, and the \xff byte in the body becomes U+FFFD. Without a status only the last field's
    // text follows the prefix.
    const Case cases[] = {
        {{404, "https://h/api/x", std::string{}, ""}, "HTTP error: HTTP 404 from https://h/api/x: "},
        {{500, "https://h/y", std::string{"oops"}, ""}, "HTTP error: HTTP 500 from https://h/y: oops"},
        {{400, "u", std::string{"a\xff" "b"}, ""}, "HTTP error: HTTP 400 from u: a\xEF\xBF\xBD" "b"},
        {{502, "u", std::nullopt, ""}, "HTTP error: HTTP 502 from u: "},
        {{std::nullopt, "", std::nullopt, "Couldn't resolve host name"},
         "HTTP error: Couldn't resolve host name"},
    };
    for (const auto& c : cases) {
        const CoreError e = CoreError::from_http_error(c.failure);
        // Every row must come out as the Http kind, including the one with no status.
        EXPECT_TRUE(e.is<CoreError::Http>());
        EXPECT_EQ(e.message(), c.text);
    }
}

TEST(CoreError, OversizedHttpBodyIsDropped) {
    // A body of 10 MiB plus one byte (10485761 bytes) is expected to be dropped entirely, so the
    // message ends at ": ".
    HttpFailure f{503, "u", std::string(10u * 1024u * 1024u + 1u, 'a'), ""};
    EXPECT_EQ(CoreError::from_http_error(f).message(), "HTTP error: HTTP 503 from u: ");
    // Exactly 10 MiB (10485760 bytes) is kept whole, so the limit is inclusive. Only the size is
    // compared, which avoids a 10 MiB string in a failure report.
    f.body = std::string(10u * 1024u * 1024u, 'a');
    EXPECT_EQ(CoreError::from_http_error(f).message().size(),
              std::string("HTTP error: HTTP 503 from u: ").size() + 10u * 1024u * 1024u);
}

TEST(CoreError, IoConversionKeepsCode) {
    const auto code = std::make_error_code(std::errc::permission_denied);
    const CoreError e = CoreError::from_io(code);
    ASSERT_TRUE(e.is<CoreError::Io>());
    // The Io kind must keep the original error_code itself, not only its text.
    EXPECT_EQ(e.get_if<CoreError::Io>()->code, code);
    EXPECT_EQ(e.message(), "IO error: " + code.message());
}

TEST(Result, HoldsValueOrError) {
    halvoran::Result<int> ok = 5;
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value(), 5);
    halvoran::Result<int> bad = CoreError::config("x");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "config error: x");
    // A default-constructed Result<void> counts as success.
    halvoran::Result<void> done;
    EXPECT_TRUE(done.ok());
}
