// What the order log stores: columns, JSON text, schema, and which rows replace others.

#include <regex>

#include <nlohmann/json.hpp>

#include "order_log_fixture.hpp"

using namespace halvoran;
using namespace orderlog_test;

namespace {

// Sets every field that the JSON text shows, plus two input-only fields, so kFullJson checks the
// written shape and also what is left out.
Order full_order() {
    Order o;
    o.account = "ACC-OWN";
    o.order_id = "101";
    o.order_code = "OC-1";
    o.version = 3;
    o.client_order_id = "gwt-uid-1234-abcd";
    o.action_code = "NEW";
    o.leg_count = 1;
    o.type = "LIMIT";
    o.instrument = "AAPL";
    o.status = "WORKING";
    o.final_status = false;
    o.side = "BUY";
    o.tif = "DAY";
    // The leg's average price is left unset, and it shows as "averagePrice":null inside the leg's
    // JSON.
    OrderLeg leg;
    leg.instrument = "AAPL";
    leg.position_effect = "OPENING";
    leg.price = 150.25;
    leg.leg_ratio = 1.0;
    leg.quantity = 10.0;
    leg.filled_quantity = 0.0;
    leg.remaining_quantity = 10.0;
    o.legs = std::vector<OrderLeg>{leg};
    o.issue_time = "2026-03-02T14:30:00Z";
    o.transaction_time = "2026-03-02T14:30:01.250Z";
    o.order_chain_id = "100";
    o.quantity = 10.0;
    o.limit_price = 150.25;
    o.filled_quantity = 0.0;
    o.remaining_quantity = 10.0;
    o.time_in_force = "DAY";
    // Input-only fields never reach the JSON text.
    o.created_time = 1772461800000;
    o.instruments = nlohmann::json::array({"AAPL"});
    return o;
}

// An Interactive Brokers style order: no version, finished, texts that need
// escaping and a NUL byte that only a length-aware bind keeps.
Order finished_order() {
    Order o;
    o.order_id = "7";
    // The NUL is appended as a separate char, because inside the literal it would end the string;
    // the test then shows that the bytes after it are stored.
    o.instrument = std::string("caf\xC3\xA9 \"Q\"\n\x01") + '\0' + "Z";
    o.side = "SELL";
    o.type = "MARKET";
    o.status = "FILLED";
    o.final_status = true;
    o.quantity = 2.5;
    o.average_price = 99.5;
    o.filled_quantity = 2.5;
    // An empty leg list is written as [], while an unset one is written as null (compare
    // kEmptyJson).
    o.legs = std::vector<OrderLeg>{};
    return o;
}

// Expected raw_json for full_order: keys in a fixed order, unset fields present as null, and whole
// reals written with a fraction, such as 10.0.
const char* const kFullJson =
    R"({"account":"ACC-OWN","orderId":"101","orderCode":"OC-1","version":3,)"
    R"("clientOrderId":"gwt-uid-1234-abcd","actionCode":"NEW","legCount":1,"type":"LIMIT",)"
    R"("instrument":"AAPL","status":"WORKING","finalStatus":false,"side":"BUY","tif":"DAY",)"
    R"("legs":[{"instrument":"AAPL","positionEffect":"OPENING","price":150.25,"legRatio":1.0,)"
    R"("quantity":10.0,"filledQuantity":0.0,"remainingQuantity":10.0,"averagePrice":null}],)"
    R"("issueTime":"2026-03-02T14:30:00Z","transactionTime":"2026-03-02T14:30:01.250Z",)"
    R"("orderChainId":"100","quantity":10.0,"limitPrice":150.25,"averagePrice":null,)"
    R"("filledQuantity":0.0,"remainingQuantity":10.0,"rejectReason":null,"timeInForce":"DAY"})";

const char* const kFinishedJson =
    R"({"account":null,"orderId":"7","orderCode":null,"version":null,"clientOrderId":null,)"
    R"("actionCode":null,"legCount":null,"type":"MARKET",)"
    "\"instrument\":\"caf\xC3\xA9 \\\"Q\\\"\\n\\u0001\\u0000Z\","
    R"("status":"FILLED","finalStatus":true,"side":"SELL","tif":null,"legs":[],)"
    R"("issueTime":null,"transactionTime":null,"orderChainId":null,"quantity":2.5,)"
    R"("limitPrice":null,"averagePrice":99.5,"filledQuantity":2.5,"remainingQuantity":null,)"
    R"("rejectReason":null,"timeInForce":null})";

// A default Order: every key is present and null, legs included.
const char* const kEmptyJson =
    R"({"account":null,"orderId":null,"orderCode":null,"version":null,"clientOrderId":null,)"
    R"("actionCode":null,"legCount":null,"type":null,"instrument":null,"status":null,)"
    R"("finalStatus":null,"side":null,"tif":null,"legs":null,"issueTime":null,)"
    R"("transactionTime":null,"orderChainId":null,"quantity":null,"limitPrice":null,)"
    R"("averagePrice":null,"filledQuantity":null,"remainingQuantity":null,)"
    R"("rejectReason":null,"timeInForce":null})";

// The columns in table order, without id and logged_at, which the test checks separately because
// they depend on insertion.
const char* const kColumns =
    "SELECT account_id, order_id, order_chain_id, version, instrument, side, order_type, status,"
    " final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time,"
    " transaction_time, raw_json FROM orders ORDER BY id";

}  // namespace

TEST(StoredRows, OneMessageIsReadBackColumnByColumn) {
    ScratchDir dir;
    const auto path = dir / "orders.db";
    // One message for account ACC-1 carries all three orders, so every row's account_id is ACC-1;
    // full_order's own account ACC-OWN shows up only inside raw_json.
    ASSERT_TRUE(run_logger(path, {orders_message("ACC-1", {full_order(), finished_order(), Order{}})}).ok());

    Db db(path);
    // final_status false is stored as integer 0; an unset version, price or time is stored as
    // NULL, not as 0 or empty text.
    const std::vector<std::vector<Value>> expected = {
        {text("ACC-1"), text("101"), text("100"), std::int64_t{3}, text("AAPL"), text("BUY"), text("LIMIT"),
         text("WORKING"), std::int64_t{0}, 10.0, 150.25, null, 0.0, text("DAY"), text("2026-03-02T14:30:00Z"),
         text("2026-03-02T14:30:01.250Z"), text(kFullJson)},
        {text("ACC-1"), text("7"), null, null, text(*finished_order().instrument), text("SELL"), text("MARKET"),
         text("FILLED"), std::int64_t{1}, 2.5, null, 99.5, 2.5, null, null, null, text(kFinishedJson)},
        {text("ACC-1"), null, null, null, null, null, null, null, null, null, null, null, null, null, null, null,
         text(kEmptyJson)},
    };
    const auto rows = db.query(kColumns);
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), expected[r].size());
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            // The cells are compared one by one, so a failure names its row and column and prints
            // both values with their storage class.
            EXPECT_EQ(rows[r][c], expected[r][c]) << "row " << r << " column " << c << ": got " << rows[r][c]
                                                  << ", want " << expected[r][c];
        }
    }

    // Ids follow list order; SQLite stamps each row in UTC.
    const auto meta = db.query("SELECT id, logged_at FROM orders ORDER BY id");
    ASSERT_EQ(meta.size(), 3u);
    // The shape that datetime('now') produces: date and time separated by a space, with no zone or
    // fraction.
    const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    for (std::size_t r = 0; r < meta.size(); ++r) {
        // The first id is 1 and ids grow with list order: 1, 2, 3.
        EXPECT_EQ(meta[r][0], Value(std::int64_t(r + 1)));
        ASSERT_TRUE(meta[r][1].is_text());
        EXPECT_TRUE(std::regex_match(meta[r][1].as_text(), stamp)) << meta[r][1];
    }
}

TEST(StoredRows, EmptyAccountIdIsEmptyTextNotNull) {
    ScratchDir dir;
    const auto path = dir / "orders.db";
    ASSERT_TRUE(run_logger(path, {orders_message("", {order_with("1", 1)})}).ok());
    Db db(path);
    // typeof shows that the empty account became stored text, not NULL.
    EXPECT_EQ(db.query("SELECT account_id, typeof(account_id) FROM orders"),
              (std::vector<std::vector<Value>>{{text(""), text("text")}}));
}

TEST(Schema, StoredCreateTextAndWalJournal) {
    ScratchDir dir;
    const auto path = dir / "orders.db";
    // With no messages at all, the logger still creates the table and sets the journal mode.
    ASSERT_TRUE(run_logger(path, {}).ok());
    Db db(path);
    // SQLite keeps the statement's text without "IF NOT EXISTS" and the semicolon.
    EXPECT_EQ(db.scalar_text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'orders'"),
              "CREATE TABLE orders (\n"
              "            id               INTEGER PRIMARY KEY AUTOINCREMENT,\n"
              "            logged_at        TEXT NOT NULL DEFAULT (datetime('now')),\n"
              "            account_id       TEXT,\n"
              "            order_id         TEXT,\n"
              "            order_chain_id   TEXT,\n"
              "            version          INTEGER,\n"
              "            instrument       TEXT,\n"
              "            side             TEXT,\n"
              "            order_type       TEXT,\n"
              "            status           TEXT,\n"
              "            final_status     INTEGER,\n"
              "            quantity         REAL,\n"
              "            limit_price      REAL,\n"
              "            average_price    REAL,\n"
              "            filled_quantity  REAL,\n"
              "            tif              TEXT,\n"
              "            issue_time       TEXT,\n"
              "            transaction_time TEXT,\n"
              "            raw_json         TEXT,\n"
              "            UNIQUE(order_id, version)\n"
              "        )");
    // The journal mode is kept in the file, so this separate connection reads back "wal".
    EXPECT_EQ(db.scalar_text("PRAGMA journal_mode"), "wal");
}

TEST(Schema, ExistingTableOfAnotherShapeIsLeftAsItIs) {
    ScratchDir dir;
    const auto path = dir / "orders.db";
    {
        Db db(path);
        db.exec("CREATE TABLE orders (id INTEGER PRIMARY KEY, note TEXT)");
    }
    // Neither message's row fits the foreign table, yet the run still ends with ok.
    ASSERT_TRUE(run_logger(path, {orders_message("A", {order_with("1", 1)}), orders_message("A", {order_with("2", 1)})})
                    .ok());
    Db db(path);
    EXPECT_EQ(db.scalar_text("SELECT sql FROM sqlite_master WHERE name = 'orders'"),
              "CREATE TABLE orders (id INTEGER PRIMARY KEY, note TEXT)");
    // No row was added, and the table's shape is unchanged.
    EXPECT_TRUE(db.query("SELECT * FROM orders").empty());
}

TEST(Schema, HistoryAccumulatesAcrossRuns) {
    ScratchDir dir;
    const auto path = dir / "orders.db";
    ASSERT_TRUE(run_logger(path, {orders_message("A", {order_with("1", std::nullopt)})}).ok());
    // The second run reuses the file and its table; an unset version never triggers replacement,
    // so the second row is added.
    ASSERT_TRUE(run_logger(path, {orders_message("A", {order_with("1", std::nullopt)})}).ok());
    Db db(path);
    EXPECT_EQ(db.query("SELECT id FROM orders ORDER BY id").size(), 2u);
}

// Checks UNIQUE(order_id, version) as SQLite applies it: a NULL in either column never conflicts,
// and a replaced row gets a new id.
TEST(ReplaceRule, OnlySameOrderIdAndVersionReplace) {
    struct Logged {
        std::optional<std::string> id;
        std::optional<std::int64_t> version;
        std::string marker;  // stored in `status` to tell rows apart
    };
    struct Case {
        const char* name;
        std::vector<std::vector<Logged>> messages;
        // Surviving rows in id order: (row id, marker).
        std::vector<std::pair<std::int64_t, std::string>> rows;
    };
    // Named empty optionals make a missing id or version stand out in the table below.
    const std::optional<std::string> none;
    const std::optional<std::int64_t> unversioned;
    // For example, in "replacement takes a fresh id" A1 takes id 1 and B1 takes id 2; logging A1
    // again removes id 1 and takes id 3, which leaves (2, b1) and (3, a1 again).
    const Case cases[] = {
        {"same id and version in one message", {{{"A", 1, "first"}, {"A", 1, "second"}}}, {{2, "second"}}},
        {"same id and version in two messages", {{{"A", 1, "first"}}, {{"A", 1, "second"}}}, {{2, "second"}}},
        {"replacement takes a fresh id",
         {{{"A", 1, "a1"}, {"B", 1, "b1"}}, {{"A", 1, "a1 again"}}},
         {{2, "b1"}, {3, "a1 again"}}},
        {"same id without version adds", {{{"A", unversioned, "first"}}, {{"A", unversioned, "second"}}},
         {{1, "first"}, {2, "second"}}},
        {"no id with same version adds", {{{none, 1, "first"}, {none, 1, "second"}}},
         {{1, "first"}, {2, "second"}}},
        {"different versions add", {{{"A", 1, "v1"}}, {{"A", 2, "v2"}}}, {{1, "v1"}, {2, "v2"}}},
        {"same version of different ids add", {{{"A", 1, "a"}, {"B", 1, "b"}}}, {{1, "a"}, {2, "b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so ids start from 1 again.
        ScratchDir dir;
        const auto path = dir / "orders.db";
        std::vector<OrderLogMessage> messages;
        for (const auto& list : c.messages) {
            std::vector<Order> orders;
            for (const auto& l : list) orders.push_back(order_with(l.id, l.version, l.marker));
            messages.push_back(orders_message("ACC", std::move(orders)));
        }
        ASSERT_TRUE(run_logger(path, std::move(messages)).ok());

        Db db(path);
        std::vector<std::vector<Value>> want;
        // The expected id is an integer Value, which matches the INTEGER PRIMARY KEY column.
        for (const auto& [id, marker] : c.rows) want.push_back({Value(id), text(marker)});
        EXPECT_EQ(db.query("SELECT id, status FROM orders ORDER BY id"), want);
    }
}
