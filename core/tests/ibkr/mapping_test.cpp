/*
 * Table-driven tests of the pure rules behind the IBKR connect and mapping, run without any
 * network. They cover client ids per attempt and the process attempt counter, error hints,
 * managed-account parsing and choice, paper detection with the live guard, and the TWS-to-core
 * tables for orders, securities and account summaries. They also cover strict number parsing and
 * the conversion of open orders, order statuses and position rows into core values. Every case
 * states its input and its expected output, and SCOPED_TRACE names the case that fails.
 */
#include "mapping.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace halvoran::ibkr {
namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// The id is the base plus the attempt, wrapping modulo 2^32. So kMax+1 gives kMin and −1+1 gives
// 0. Adding 0xFFFFFFFF is adding −1, so base 5 gives 4.
TEST(IbkrConnectRules, ClientIdGrowsWithEveryAttemptAndWraps) {
    struct Case {
        std::int32_t base;
        std::uint32_t attempt;
        std::int32_t id;
    };
    const Case cases[] = {
        {DEFAULT_CLIENT_ID, 0, 2001}, {DEFAULT_CLIENT_ID, 1, 2002}, {DEFAULT_CLIENT_ID, 2, 2003},
        {7, 0, 7},                    {7, 2, 9},                    {kMax, 1, kMin},
        {-1, 1, 0},                   {5, 0xFFFFFFFFu, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.base) + "+" + std::to_string(c.attempt));
        EXPECT_EQ(client_id_for_attempt(c.base, c.attempt), c.id);
    }
}

// The counter belongs to the process and other tests also take numbers, so only consecutive values
// are checked, never the start.
TEST(IbkrConnectRules, ConnectCounterGivesEachAttemptTheNextNumber) {
    const std::uint32_t first = take_connect_attempt();
    EXPECT_EQ(take_connect_attempt(), first + 1);
    EXPECT_EQ(take_connect_attempt(), first + 2);
}

// Matching is case-sensitive. "connection reset" and "failed to fill whole buffer" give the
// rejected hint, while "Connection refused" and "No connection could be made" give the not-running
// hint. The rejected words are checked first, so a text with both words gets the rejected hint.
// Other casings get no hint.
TEST(IbkrConnectRules, HintIsChosenByTheExactWordsOfTheError) {
    const std::string rejected =
        " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
        "Check that TWS is running and API connections are enabled.";
    const std::string not_running = " \u2014 is TWS/Gateway running and accepting API connections?";
    struct Case {
        const char* error;
        // A reference is safe here because the strings it binds to are locals that outlive the
        // cases array.
        const std::string& hint;
    };
    // The empty string is the result when no hint applies.
    const std::string none;
    const Case cases[] = {
        {"failed to fill whole buffer", rejected},
        {"read: connection reset by peer", rejected},
        {"connect: Connection refused", not_running},
        {"No connection could be made", not_running},
        // The first class wins when both appear.
        {"Connection refused after connection reset", rejected},
        {"Connection Reset by peer", none},
        {"connection refused", none},
        {"", none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(connect_hint(c.error), c.hint);
    }
}

// Splits at every comma and drops empty pieces, but leaves the spaces inside a piece untouched: "
// DU111 " stays padded.
TEST(IbkrConnectRules, ManagedAccountsSplitAtCommasWithoutEmptyPieces) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        V ids;
    };
    const Case cases[] = {
        {"DU111,DU222", {"DU111", "DU222"}},
        {"DU111,", {"DU111"}},
        {",,DU111,,DU222,", {"DU111", "DU222"}},
        {"", {}},
        {",", {}},
        {" DU111 ,DU222", {" DU111 ", "DU222"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_managed_accounts(c.text), c.ids);
    }
}

// The configured id must match a listed id exactly, case included. Otherwise, including when it is
// absent or empty, the first listed id is chosen.
TEST(IbkrConnectRules, ConfiguredAccountIsChosenOnlyWhenListedExactly) {
    const std::vector<std::string> ids = {"DU111", "DU222"};
    struct Case {
        std::optional<std::string> configured;
        const char* chosen;
    };
    const Case cases[] = {
        {"DU222", "DU222"}, {"DU999", "DU111"}, {std::nullopt, "DU111"}, {"du222", "DU111"}, {"", "DU111"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured.value_or("(none)"));
        EXPECT_EQ(choose_account(ids, c.configured), c.chosen);
    }
}

// Paper means a case-sensitive "DU" prefix, so "du123" and "" count as live. The id fills both id
// and account_code, currency is always USD, and cash_type and trade_asset_types stay unset.
TEST(IbkrConnectRules, AccountsArePaperExactlyWhenTheirIdBeginsWithDU) {
    struct Case {
        const char* id;
        bool paper;
    };
    const Case cases[] = {{"DU123", true}, {"DU", true}, {"U123", false}, {"du123", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Account a = account_from_ibkr(c.id);
        EXPECT_EQ(a.id, c.id);
        EXPECT_EQ(a.account_code, c.id);
        EXPECT_EQ(a.currency, "USD");
        EXPECT_EQ(a.paper_money, c.paper);
        EXPECT_FALSE(a.cash_type);
        EXPECT_FALSE(a.trade_asset_types);
    }
}

// The guard refuses only when there is a current account that is not paper and allow_live is
// false. A paper account, allow_live set, or no current account at all each pass.
TEST(IbkrConnectRules, LiveAccountGuardStopsOnlyLiveAccountsWithoutAllowLive) {
    auto state_with = [](std::optional<Account> current) {
        TradingState s = TradingState::empty();
        s.current_account = std::move(current);
        return s;
    };
    const TradingState live = state_with(account_from_ibkr("U1234"));
    const std::optional<CoreError> refused = live_account_guard(live, false);
    ASSERT_TRUE(refused);
    const auto* guard = refused->get_if<CoreError::LiveAccountGuard>();
    ASSERT_NE(guard, nullptr);
    EXPECT_EQ(guard->account_id, "U1234");
    EXPECT_EQ(guard->paper_money, false);
    EXPECT_EQ(refused->message(),
              "live account guard: account U1234 is not a paper account (paperMoney=Some(false)). Set "
              "allow_live = true to trade on live accounts.");

    EXPECT_FALSE(live_account_guard(live, true));
    EXPECT_FALSE(live_account_guard(state_with(account_from_ibkr("DU1")), false));
    EXPECT_FALSE(live_account_guard(state_with(std::nullopt), false));
}

// Known TWS states collapse into core states. Any other text is upper-cased with full Unicode
// rules, so "straße" becomes "STRASSE". Matching is case-sensitive, which is why "submitted"
// becomes "SUBMITTED" and not WORKING.
TEST(IbkrOrderMapping, StatusTable) {
    struct Case {
        const char* tws;
        const char* status;
    };
    const Case cases[] = {
        {"ApiPending", "PENDING"},   {"PendingSubmit", "PENDING"},  {"PreSubmitted", "PENDING"},
        {"Submitted", "WORKING"},    {"Filled", "FILLED"},          {"Cancelled", "CANCELLED"},
        {"ApiCancelled", "CANCELLED"}, {"Inactive", "REJECTED"},    {"PendingCancel", "PENDINGCANCEL"},
        {"filled", "FILLED"},        {"", ""},                      {"stra\u00dfe", "STRASSE"},
        {"submitted", "SUBMITTED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tws);
        EXPECT_EQ(order_status_from_ibkr(c.tws), c.status);
    }
}

TEST(IbkrOrderMapping, OrderTypeTimeInForceAndSideTables) {
    struct Case {
        const char* tws;
        const char* mapped;
    };
    // Five order types are renamed. Any other text, such as MOC or lower-case "lmt", passes
    // through unchanged.
    const Case types[] = {{"MKT", "MARKET"}, {"LMT", "LIMIT"},    {"STP", "STOP"}, {"STP LMT", "STOP_LIMIT"},
                          {"TRAIL", "TRAIL"}, {"MOC", "MOC"},     {"lmt", "lmt"},  {"", ""}};
    for (const Case& c : types) {
        SCOPED_TRACE(std::string("type ") + c.tws);
        EXPECT_EQ(order_type_from_ibkr(c.tws), c.mapped);
    }
    // Only the exact GTC, IOC, GTD and DAY are kept. Every other value, lower case included,
    // becomes DAY.
    const Case tifs[] = {{"GTC", "GTC"}, {"IOC", "IOC"}, {"GTD", "GTD"}, {"DAY", "DAY"}, {"OPG", "DAY"},
                         {"FOK", "DAY"}, {"DTC", "DAY"}, {"AUC", "DAY"}, {"gtc", "DAY"}, {"", "DAY"}};
    for (const Case& c : tifs) {
        SCOPED_TRACE(std::string("tif ") + c.tws);
        EXPECT_EQ(time_in_force_from_ibkr(c.tws), c.mapped);
    }
    // Only an exact "BUY" is a buy. Every other action, including "buy", maps to SELL.
    const Case sides[] = {{"BUY", "BUY"}, {"SELL", "SELL"}, {"SSHORT", "SELL"}, {"SLONG", "SELL"}, {"buy", "SELL"}};
    for (const Case& c : sides) {
        SCOPED_TRACE(std::string("action ") + c.tws);
        EXPECT_EQ(side_from_ibkr(c.tws), c.mapped);
    }
}

// Codes are matched case-sensitively. An unknown code, including the empty code, is shown as
// Other("code").
TEST(IbkrOrderMapping, SecurityTypeNames) {
    struct Case {
        const char* code;
        const char* name;
    };
    const Case cases[] = {
        {"STK", "Stock"},       {"OPT", "Option"},       {"FUT", "Future"},       {"IND", "Index"},
        {"FOP", "FuturesOption"}, {"CASH", "ForexPair"}, {"BAG", "Spread"},       {"WAR", "Warrant"},
        {"BOND", "Bond"},       {"CMDTY", "Commodity"},  {"NEWS", "News"},        {"FUND", "MutualFund"},
        {"CRYPTO", "Crypto"},   {"CFD", "CFD"},          {"XYZ", "Other(\"XYZ\")"}, {"stk", "Other(\"stk\")"},
        {"", "Other(\"\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(security_type_name(c.code), c.name);
    }
}

// Thirty tags joined by 29 commas into one 486-character text with no spaces, ending in the
// $LEDGER:ALL tag.
TEST(IbkrAccountSummary, TheThirtyTagsInOneText) {
    const std::string text = account_summary_tag_text();
    EXPECT_EQ(text.size(), 486u);
    EXPECT_TRUE(text.starts_with("AccountType,NetLiquidation,TotalCashValue,SettledCash,"));
    EXPECT_TRUE(text.ends_with(",HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL"));
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), ','), 29);
}

// Parsing is strict. Surrounding spaces, a bare exponent, doubled signs, hex, thousands commas and
// "nan(1)" all yield no value. Infinity spellings and "NaN" are accepted.
TEST(IbkrAccountSummary, ValueTexts) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"100.5", 100.5}, {"-2", -2.0},   {"+3", 3.0},       {"1e3", 1000.0}, {"1E-2", 0.01},
        {".5", 0.5},      {"5.", 5.0},    {"inf", kInf},     {"-Infinity", -kInf},
        {" 1", std::nullopt}, {"1 ", std::nullopt},          {"", std::nullopt}, {"INDIVIDUAL", std::nullopt},
        {"1e", std::nullopt}, {"--1", std::nullopt},         {"+-1", std::nullopt}, {"0x10", std::nullopt},
        {"nan(1)", std::nullopt}, {"1,000", std::nullopt},   {"1.7976931348623157E308", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_summary_value(c.text), c.value);
    }
    const std::optional<double> nan = read_summary_value("NaN");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

// Only rows for the table's own account count, matched case-sensitively. Each mapped tag fills one
// field, and SettledCash does not overwrite TotalCashValue. A BASE row beats other currencies
// whatever the order, otherwise the last usable row wins, and rows whose value is not a number are
// skipped.
TEST(IbkrAccountSummary, RowsBecomeMetrics) {
    struct Row {
        const char* account;
        const char* tag;
        const char* value;
        const char* currency;
    };
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::optional<AccountMetrics> metrics;
    };
    // One distinct number per field, so a swapped mapping in the first case would show.
    AccountMetrics all;
    all.available_funds = 1;
    all.open_pl = 2;
    all.equity = 3;
    all.initial_margin = 4;
    all.maintenance_margin = 5;
    all.net_liquidation = 6;
    all.cash_without_loan = 7;
    all.stock_buying_power = 8;
    all.day_closed_pl = 9;
    // Metrics with only cash_without_loan set, for the cases that look at that one tag.
    auto cash = [](double v) {
        AccountMetrics m;
        m.cash_without_loan = v;
        return m;
    };
    // A row with a number but no mapped tag still gives present, empty metrics. A table with no
    // usable number gives none, as the unusable-value and other-account cases show.
    const Case cases[] = {
        {"every mapped tag",
         {{"DU1", "AvailableFunds", "1", "USD"},
          {"DU1", "UnrealizedPnL", "2", "USD"},
          {"DU1", "EquityWithLoanValue", "3", "USD"},
          {"DU1", "InitMarginReq", "4", "USD"},
          {"DU1", "MaintMarginReq", "5", "USD"},
          {"DU1", "NetLiquidation", "6", "USD"},
          {"DU1", "TotalCashValue", "7", "USD"},
          {"DU1", "BuyingPower", "8", "USD"},
          {"DU1", "RealizedPnL", "9", "USD"},
          {"DU1", "SettledCash", "10", "USD"},
          {"DU1", "AccountType", "INDIVIDUAL", ""}},
         all},
        {"another account only", {{"DU2", "TotalCashValue", "1", "USD"}, {"du1", "TotalCashValue", "1", "USD"}},
         std::nullopt},
        {"only unmapped tags give empty metrics", {{"DU1", "Cushion", "0.5", ""}}, AccountMetrics{}},
        {"no number", {{"DU1", "TotalCashValue", " 1", "USD"}}, std::nullopt},
        {"last row wins", {{"DU1", "TotalCashValue", "100.5", ""}, {"DU1", "TotalCashValue", "200", ""}}, cash(200)},
        {"BASE wins over a later currency",
         {{"DU1", "TotalCashValue", "100", "BASE"}, {"DU1", "TotalCashValue", "90", "USD"},
          {"DU1", "TotalCashValue", "5", "EUR"}},
         cash(100)},
        {"BASE wins over an earlier currency",
         {{"DU1", "TotalCashValue", "5", "EUR"}, {"DU1", "TotalCashValue", "100", "BASE"}}, cash(100)},
        {"a later BASE row replaces BASE",
         {{"DU1", "TotalCashValue", "100", "BASE"}, {"DU1", "TotalCashValue", "110", "BASE"}}, cash(110)},
        {"an unusable BASE row does not count",
         {{"DU1", "TotalCashValue", "5", "EUR"}, {"DU1", "TotalCashValue", "x", "BASE"}}, cash(5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccountSummaryTable table("DU1");
        for (const Row& r : c.rows) table.add_row(r.account, r.tag, r.value, r.currency);
        EXPECT_EQ(table.metrics(), c.metrics);
    }
}

// Accepts one optional sign, digits with leading zeros allowed, and only values within int32
// range. Whitespace, a bare sign and decimals are rejected.
TEST(IbkrBrokerRules, OrderIdTexts) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> id;
    };
    const Case cases[] = {
        {"7", 7},           {"+7", 7},           {"-5", -5},           {"2147483647", kMax},
        {"-2147483648", kMin}, {"+0", 0},         {"007", 7},           {"2147483648", std::nullopt},
        {"7x", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt},  {"+", std::nullopt},
        {" 7", std::nullopt}, {"7 ", std::nullopt}, {"+-7", std::nullopt}, {"1.0", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_order_id(c.text), c.id);
    }
}

// Side: only an exact "BUY" stays BUY. MARKET becomes MKT and drops any limit. LIMIT becomes LMT
// and requires a limit. Any other type, including lower-case "market", is an error. TIF keeps only
// GTC, IOC and DAY, so GTD turns into DAY here even though time_in_force_from_ibkr keeps it.
TEST(IbkrBrokerRules, OrderTermsForTheTerminalsTexts) {
    struct Case {
        const char* side;
        const char* type;
        std::optional<double> limit;
        const char* tif;
        const char* action;
        const char* tws_type;
        std::optional<double> sent_limit;
        const char* sent_tif;
        const char* error;
    };
    const Case cases[] = {
        {"BUY", "MARKET", 5.0, "DAY", "BUY", "MKT", std::nullopt, "DAY", nullptr},
        {"SELL", "LIMIT", 10.25, "GTC", "SELL", "LMT", 10.25, "GTC", nullptr},
        {"buy", "LIMIT", 1.0, "IOC", "SELL", "LMT", 1.0, "IOC", nullptr},
        {"BUY", "LIMIT", 1.0, "GTD", "BUY", "LMT", 1.0, "DAY", nullptr},
        {"BUY", "MARKET", std::nullopt, "", "BUY", "MKT", std::nullopt, "DAY", nullptr},
        {"BUY", "MARKET", std::nullopt, "gtc", "BUY", "MKT", std::nullopt, "DAY", nullptr},
        {"BUY", "LIMIT", std::nullopt, "DAY", "", "", std::nullopt, "",
         "config error: Limit price required for LIMIT orders"},
        {"BUY", "STOP_LIMIT", 1.0, "DAY", "", "", std::nullopt, "", "config error: Unsupported order type: STOP_LIMIT"},
        {"BUY", "market", 1.0, "DAY", "", "", std::nullopt, "", "config error: Unsupported order type: market"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.side) + " " + c.type + " " + c.tif);
        const Result<OrderTerms> terms = order_terms_for(c.side, c.type, c.limit, c.tif);
        // Error cases check only the message and skip the field checks.
        if (c.error) {
            ASSERT_FALSE(terms);
            EXPECT_EQ(terms.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(terms) << terms.error().message();
        EXPECT_EQ(terms.value().action, c.action);
        EXPECT_EQ(terms.value().order_type, c.tws_type);
        EXPECT_EQ(terms.value().limit_price, c.sent_limit);
        EXPECT_EQ(terms.value().tif, c.sent_tif);
    }
}

}  // namespace
}  // namespace halvoran::ibkr

namespace halvoran::ibkr {
namespace {

// Builds an open order whose symbol, action, quantity, tif and account are fixed, so each case
// varies only the id, type, limit and state.
tws::OpenOrder open_order(int id, const char* type, std::optional<double> limit, const char* status) {
    tws::OpenOrder o;
    o.order_id = id;
    o.contract.symbol = "XYZ";
    o.action = "BUY";
    o.total_quantity = 10;
    o.order_type = type;
    o.lmt_price = limit;
    o.tif = "DAY";
    o.account = "DU1";
    o.status = status;
    return o;
}

tws::OrderStatus order_status(int id, const char* text, double filled, double remaining, double avg) {
    tws::OrderStatus s;
    s.order_id = id;
    s.status = text;
    s.filled = filled;
    s.remaining = remaining;
    s.avg_fill_price = avg;
    return s;
}

TEST(IbkrOrderMapping, OpenOrderBecomesAnOrder) {
    // A negative id stays as signed text in both id fields. STP LMT becomes STOP_LIMIT,
    // PreSubmitted becomes PENDING, SSHORT becomes SELL, and FOK becomes DAY in both time-in-force
    // fields.
    tws::OpenOrder open = open_order(-5, "STP LMT", 12.5, "PreSubmitted");
    open.action = "SSHORT";
    open.tif = "FOK";
    open.account = "U9";
    const Order o = order_from_ibkr(open, nullptr);
    Order expected;
    expected.account = "U9";
    expected.order_id = "-5";
    expected.order_chain_id = "-5";
    expected.type = "STOP_LIMIT";
    expected.instrument = "XYZ";
    expected.status = "PENDING";
    expected.side = "SELL";
    expected.tif = "DAY";
    expected.time_in_force = "DAY";
    expected.quantity = 10;
    expected.limit_price = 12.5;
    EXPECT_EQ(o, expected);
}

// A present status replaces the order's own state and supplies the filled and remaining
// quantities. The average price is given only after a fill. A limit of 0.0 on a market order is
// treated as no limit, and version is never set.
TEST(IbkrOrderMapping, StatusAndPricesOfAnOrder) {
    struct Case {
        const char* name;
        tws::OpenOrder open;
        std::optional<tws::OrderStatus> status;
        const char* shown_status;
        std::optional<double> limit;
        std::optional<double> average;
        std::optional<double> filled;
        std::optional<double> remaining;
    };
    const Case cases[] = {
        {"no status: the order state", open_order(7, "LMT", 10.0, "Submitted"), std::nullopt, "WORKING", 10.0,
         std::nullopt, std::nullopt, std::nullopt},
        {"the status wins over the order state", open_order(7, "LMT", 10.0, "Submitted"),
         order_status(7, "Filled", 10, 0, 9.95), "FILLED", 10.0, 9.95, 10.0, 0.0},
        {"no fill yet: no average price", open_order(7, "LMT", 10.0, "Submitted"),
         order_status(7, "Submitted", 0, 10, 0.0), "WORKING", 10.0, std::nullopt, 0.0, 10.0},
        {"a market order's 0.0 is no limit", open_order(8, "MKT", 0.0, "Submitted"), std::nullopt, "WORKING",
         std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"an unset limit is absent", open_order(8, "LMT", std::nullopt, "Inactive"), std::nullopt, "REJECTED",
         std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Order o = order_from_ibkr(c.open, c.status ? &*c.status : nullptr);
        EXPECT_EQ(o.status, c.shown_status);
        EXPECT_EQ(o.limit_price, c.limit);
        EXPECT_EQ(o.average_price, c.average);
        EXPECT_EQ(o.filled_quantity, c.filled);
        EXPECT_EQ(o.remaining_quantity, c.remaining);
        EXPECT_FALSE(o.version);
    }
}

TEST(IbkrPositions, RowsKeptAndConverted) {
    auto row = [](const char* account, std::optional<double> size, std::optional<double> avg) {
        tws::PositionRow r;
        r.account = account;
        r.contract.con_id = 756;
        r.contract.symbol = "XYZ";
        r.position = size;
        r.avg_cost = avg;
        return r;
    };
    struct KeepCase {
        tws::PositionRow row;
        const char* account;
        bool kept;
    };
    // A row is kept only when its account matches exactly and its size is present and non-zero. An
    // empty account matches an empty account.
    const KeepCase keeps[] = {
        {row("DU111", 5, 1), "DU111", true},      {row("DU111", 5, 1), "DU222", false},
        {row("du111", 5, 1), "DU111", false},     {row("DU111", 0.0, 1), "DU111", false},
        {row("DU111", std::nullopt, 1), "DU111", false}, {row("", 5, 1), "", true},
    };
    for (const KeepCase& c : keeps) {
        SCOPED_TRACE(c.row.account + " for " + c.account);
        EXPECT_EQ(keeps_position(c.row, c.account), c.kept);
    }

    // The uid is account-conId. The cost is the magnitude of quantity × average cost, so −100 ×
    // 20.5 gives 2050. The average cost itself becomes cost_basis.
    const Position p = position_from_ibkr(row("DU111", -100, 20.5));
    Position expected;
    expected.uid = "DU111-756";
    expected.account_id = "DU111";
    expected.position_key = PositionKey{"756", "XYZ"};
    expected.quantity = -100;
    expected.cost = 2050;
    expected.cost_basis = 20.5;
    expected.symbol = "XYZ";
    EXPECT_EQ(p, expected);
    // With no average cost there is no cost.
    EXPECT_FALSE(position_from_ibkr(row("DU111", 3, std::nullopt)).cost);
}

}  // namespace
}  // namespace halvoran::ibkr
