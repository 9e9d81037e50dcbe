#include "halvoran/records.hpp"

#include <gtest/gtest.h>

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
    const std::pair<std::optional<bool>, bool> cases[] = {{std::nullopt, false}, {false, false}, {true, true}};
    for (const auto& [flag, paper] : cases) {
        Account a;
        a.id = "A";
        a.paper_money = flag;
        EXPECT_EQ(a.is_paper(), paper);
    }
}

}  // namespace
}  // namespace halvoran
