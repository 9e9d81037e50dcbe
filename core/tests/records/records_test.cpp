/*
 * Checks three record helpers. Each ShortLocateStatus prints its display name. Account::is_paper
 * holds only for an explicit true. JsonText keeps a JSON value as text, and the cases below fix
 * that text, the value read back and the first key.
 */
#include "halvoran/records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvoran {
namespace {

TEST(ShortLocateStatus, DisplayNames) {
    const std::pair<ShortLocateStatus, const char*> cases[] = {
        {ShortLocateStatus::Pending, "Pending"},   {ShortLocateStatus::Quoted, "Quoted"},
        {ShortLocateStatus::Accepted, "Accepted"}, {ShortLocateStatus::Declined, "Declined"},
        {ShortLocateStatus::Expired, "Expired"},   {ShortLocateStatus::Failed, "Failed"},
    };
    for (const auto& [status, name] : cases) EXPECT_STREQ(to_string(status), name);
}

TEST(Account, PaperOnlyWhenFlagPresentAndTrue) {
    // An absent flag reads as not paper, the same as an explicit false, so only the last row
    // expects is_paper to be true.
    const std::pair<std::optional<bool>, bool> cases[] = {{std::nullopt, false}, {false, false}, {true, true}};
    for (const auto& [flag, paper] : cases) {
        Account a;
        a.id = "A";
        a.paper_money = flag;
        EXPECT_EQ(a.is_paper(), paper);
    }
}

// A value kept as text comes back as the same value; its least key is the
// first of an object's text.
TEST(JsonText, KeepsTheValueAndItsLeastKey) {
    struct Case {
        const char* value;
        const char* text;
        std::optional<std::string> first_key;
    };
    // The expected text sorts object keys by byte instead of keeping input order, so AAPL comes
    // before MSFT and z\"q comes before the escaped non-ASCII key. Numbers keep their written
    // form, such as 1e16 and -0.0. Arrays, strings, a large unsigned number and null have no first
    // key.
    const Case cases[] = {
        {R"({"MSFT":{"id":2,"p":1e16},"AAPL":[1,2.5,-0.0,null]})", R"({"AAPL":[1,2.5,-0.0,null],"MSFT":{"id":2,"p":1e16}})",
         "AAPL"},
        {R"({"\u00e9":1,"z\"q":2})", "{\"z\\\"q\":2,\"\xC3\xA9\":1}", "z\"q"},
        {R"({})", "{}", std::nullopt},
        {R"(["AAPL"])", R"(["AAPL"])", std::nullopt},
        {R"("{\"a\":1}")", R"("{\"a\":1}")", std::nullopt},
        {"18446744073709551615", "18446744073709551615", std::nullopt},
        {"null", "null", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const nlohmann::json value = nlohmann::json::parse(c.value);
        const JsonText kept(value);
        EXPECT_EQ(kept.text(), c.text);
        EXPECT_EQ(kept.value(), value);
        EXPECT_EQ(kept.first_key(), c.first_key);
    }
    // A default-built JsonText holds JSON null.
    EXPECT_EQ(JsonText().text(), "null");
    // nlohmann::json counts float 1.0 equal to integer 1. These two JsonText values still compare
    // unequal, so JsonText equality tells the two number kinds apart.
    EXPECT_EQ(JsonText(nlohmann::json::parse("[1.0]")) == JsonText(nlohmann::json::parse("[1]")), false);
}

}  // namespace
}  // namespace halvoran
