/*
 * Checks the REST helpers against tables of inputs and expected outputs. Set-Cookie headers are
 * folded into a CookieJar and turned back into one Cookie header text. Fixed browser-style header
 * lists are built in a set order, query values are percent-encoded, and random UUIDs give a
 * four-digit request number. Each case builds its own jar or header list, so no state passes
 * between cases.
 */
#include "dxtrade/rest_support.hpp"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvoran::dxtrade {
namespace {

using ::testing::AnyOf;
using ::testing::MatchesRegex;

// Each row feeds one header list to a fresh jar. Header names match in any letter case but must be
// exactly Set-Cookie. Attributes after the first semicolon are dropped, and blanks around name and
// value are trimmed. The split is at the first equals sign, and a pair with no equals sign is
// skipped. A later cookie of the same name overwrites an earlier one, even with an empty value.
// Cookie names themselves stay case-sensitive.
TEST(CookieJar, SetCookieHeadersFillTheJar) {
    struct Row {
        const char* name;
        HttpHeaders headers;
        CookieJar expected;
    };
    const Row rows[] = {
        {"attributes dropped", {{"Set-Cookie", "JSESSIONID=abc; Path=/; HttpOnly"}}, {{"JSESSIONID", "abc"}}},
        {"blanks trimmed", {{"set-cookie", "  a  =  1  ; Secure"}}, {{"a", "1"}}},
        {"first equals splits", {{"SET-COOKIE", "lang=a=b"}}, {{"lang", "a=b"}}},
        {"no equals skipped", {{"Set-Cookie", "flag; Path=/"}}, {}},
        {"empty value kept", {{"Set-Cookie", "x=1"}, {"Set-Cookie", "x=; Max-Age=0"}}, {{"x", ""}}},
        {"later wins", {{"Set-Cookie", "s=1"}, {"Set-Cookie", "s=2"}}, {{"s", "2"}}},
        {"case counts in names", {{"Set-Cookie", "S=1"}, {"Set-Cookie", "s=2"}}, {{"S", "1"}, {"s", "2"}}},
        {"other headers ignored", {{"Cookie", "c=1"}, {"Set-Cookie2", "d=1"}}, {}},
    };
    for (const Row& row : rows) {
        // Labels a failure with the row name, since every row otherwise reports the same line.
        SCOPED_TRACE(row.name);
        CookieJar jar;
        store_set_cookies(jar, row.headers);
        EXPECT_EQ(jar, row.expected);
    }
}

// Redirect headers are stored before the final headers, so the hop's a=hop is overwritten by
// a=final, while b, set only on the hop, survives.
TEST(CookieJar, RedirectCookiesComeBeforeTheAnswers) {
    HttpResponse response;
    response.redirect_headers = {{"Set-Cookie", "a=hop"}, {"Set-Cookie", "b=hop"}};
    response.headers = {{"Set-Cookie", "a=final"}};
    CookieJar jar;
    store_set_cookies(jar, response);
    EXPECT_EQ(jar, (CookieJar{{"a", "final"}, {"b", "hop"}}));
}

TEST(CookieJar, HeaderText) {
    EXPECT_EQ(cookie_header({}), "");
    EXPECT_EQ(cookie_header({{"x", ""}}), "x=");
    // AnyOf accepts both orders, so the test does not depend on the jar's iteration order. Pairs
    // are joined with "; ", and an empty value still gives "name=".
    EXPECT_THAT(cookie_header({{"A", "1"}, {"B", "2"}}), AnyOf("A=1; B=2", "B=2; A=1"));
}

// Collects header names in order, so a whole list's order can be compared in one check.
std::vector<std::string> names(const HttpHeaders& headers) {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.name);
    return out;
}

// Arguments are base URL, CSRF token, tracking id and jar. The indices checked below follow the
// name list: 5 is the token, 6 the tracking id, 7 Sec-CH-UA, 13 Origin (the base as given), 14
// Referer (the base plus a slash) and 15 the cookie text.
TEST(RequestHeaders, CommonHeadersInOrder) {
    const HttpHeaders h = common_headers("https://dx.example", "tok", "trk", {{"c", "1"}});
    EXPECT_EQ(names(h), (std::vector<std::string>{
                            "Content-Type", "Accept", "Accept-Language", "Accept-Encoding", "X-Requested-With",
                            "X-CSRF-Token", "X-Atmosphere-tracking-id", "Sec-CH-UA", "Sec-CH-UA-Mobile",
                            "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site", "Origin",
                            "Referer", "Cookie"}));
    EXPECT_EQ(h[0].value, "application/json; charset=UTF-8");
    EXPECT_EQ(h[5].value, "tok");
    EXPECT_EQ(h[6].value, "trk");
    EXPECT_EQ(h[7].value, "\"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\"");
    // The length check catches any change in how the quotes inside the brand list are escaped.
    EXPECT_EQ(h[7].value.size(), 65u);
    EXPECT_EQ(h[9].value, "\"Linux\"");
    EXPECT_EQ(h[13].value, "https://dx.example");
    EXPECT_EQ(h[14].value, "https://dx.example/");
    EXPECT_EQ(h[15].value, "c=1");
    // Nothing scraped, nothing seen: still sent, empty.
    const HttpHeaders bare = common_headers("http://h", "", "", {});
    // An empty token, tracking id and jar still keep their slots, so the index positions stay
    // fixed.
    EXPECT_EQ(bare[5].value, "");
    EXPECT_EQ(bare[6].value, "");
    EXPECT_EQ(bare[15].value, "");
}

TEST(RequestHeaders, LoginAndSwitchSets) {
    // The login set is the common set without the CSRF token and the tracking id; the
    // switch-account set adds back only the token.
    EXPECT_EQ(names(login_headers("http://h", {})),
              (std::vector<std::string>{"Content-Type", "Accept", "Accept-Language", "Accept-Encoding",
                                        "X-Requested-With", "Sec-CH-UA", "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform",
                                        "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site", "Origin", "Referer",
                                        "Cookie"}));
    EXPECT_EQ(names(switch_account_headers("http://h", "t", {})),
              (std::vector<std::string>{"Content-Type", "Accept", "Accept-Language", "Accept-Encoding",
                                        "X-Requested-With", "X-CSRF-Token", "Sec-CH-UA", "Sec-CH-UA-Mobile",
                                        "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site",
                                        "Origin", "Referer", "Cookie"}));
    // The landing set is a page navigation: no Content-Type, Origin, Referer or Cookie, plus
    // Sec-Fetch-User and Upgrade-Insecure-Requests.
    const HttpHeaders landing = landing_page_headers();
    EXPECT_EQ(names(landing),
              (std::vector<std::string>{"Accept", "Accept-Language", "Accept-Encoding", "Sec-CH-UA",
                                        "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
                                        "Sec-Fetch-Site", "Sec-Fetch-User", "Upgrade-Insecure-Requests"}));
    EXPECT_EQ(landing[6].value, "document");
    EXPECT_EQ(landing[7].value, "navigate");
    EXPECT_EQ(landing[8].value, "none");
}

TEST(QueryValues, PercentEncoding) {
    struct Row {
        std::string in;
        const char* out;
    };
    // Letters, digits and - . _ ~ pass unchanged. Every other byte, space included, becomes %XX in
    // upper-case hex, so a two-byte UTF-8 character gives two escapes.
    const Row rows[] = {
        {"A1-b.c_d~9", "A1-b.c_d~9"},
        {"a&b#c d", "a%26b%23c%20d"},
        {"x=y+z/?", "x%3Dy%2Bz%2F%3F"},
        {"é", "%C3%A9"},
        {std::string("\0\n", 2), "%00%0A"},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(percent_encode(row.in), row.out);
    }
}

// The 16 bytes are read as one big-endian number, reduced modulo 9000 and raised by 1000, so
// results lie in 1000..9999. All zero bytes give 1000.
TEST(RequestIds, NumberIsTheUuidModulo9000Plus1000) {
    std::array<std::uint8_t, 16> zero{};
    EXPECT_EQ(request_number(zero), 1000);
    std::array<std::uint8_t, 16> small{};
    small[14] = 0x01;
    small[15] = 0x23;  // 0x0123 = 291, the last byte least significant
    EXPECT_EQ(request_number(small), 1291);
    std::array<std::uint8_t, 16> ones{};
    ones.fill(0xFF);
    // (2^128 - 1) mod 9000 = 7455
    EXPECT_EQ(request_number(ones), 1000 + 7455);
    // Fifty random UUIDs must each fall in range, print as version 4 with variant digit 8, 9, a or
    // b, and all differ.
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const auto u = random_uuid();
        const int n = request_number(u);
        EXPECT_GE(n, 1000);
        EXPECT_LE(n, 9999);
        const std::string text = uuid_text(u);
        EXPECT_THAT(text, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace halvoran::dxtrade
