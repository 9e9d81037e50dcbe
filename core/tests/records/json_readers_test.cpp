/*
 * Tests the record readers that turn parsed JSON into Order, OrderLeg, Position, PositionKey,
 * AccountMetrics and Instrument. Each record is read either from an object by key or from an array
 * by position. A strict field accepts only its own JSON kind, with messages of the form "invalid
 * type: …, expected …". A lenient id or number field never fails. Null means absent. The tests
 * also check the list readers, the streaming instrument_from_text against the parse-then-read
 * path, the millisecond-to-ISO time formatter, and the key-to-index lookups whose unknown-key
 * result equals the field count used by the array form.
 */
#include "halvoran/json_readers.hpp"

#include <functional>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "halvoran/json_parse.hpp"
#include "halvoran/json_text_reader.hpp"

namespace halvoran {
namespace {

using nlohmann::json;

// Parses with the same parser the readers' callers use. On a parse failure it records a test
// failure and returns null, so the calling test keeps running.
json J(const std::string& text) {
    auto r = parse_peer_json(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : json_error_text(r.error()));
    return r.ok() ? std::move(r).value() : json();
}

// The reader's failure text, or "" on success.
template <class T>
std::string failure(const Result<T>& r) {
    // Lets each expectation compare plain strings: success and any specific message sit in the
    // same column of a case table.
    return r.ok() ? "" : json_error_text(r.error());
}

// --- strict field kinds ----------------------------------------------------

TEST(StrictFields, EachKindAgainstEachJsonType) {
    struct Value {
        const char* text;
        const char* described;
    };
    // The position in this array is the key used by each Kind's own map below. For example, 3 is
    // "5.0" and 5 is "[1]".
    const Value values[] = {
        {"true", "boolean `true`"}, {"5", "integer `5`"},       {"-5", "integer `-5`"},
        {"5.0", "floating point `5.0`"}, {"\"x\"", "string \"x\""}, {"[1]", "sequence"},
        {"{\"a\":1}", "map"},
    };
    struct Kind {
        const char* name;
        std::function<std::string(const std::string&)> read;  // value text → failure text
        const char* expected;
        std::map<int, std::string> own;  // values this kind takes: their result
    };
    // Each kind reads the value into one real field of a record. For example, i64 with "5.0"
    // (index 3, absent from its own map) must fail with "invalid type: floating point `5.0`,
    // expected i64", while f64 takes indexes 1, 2 and 3.
    const Kind kinds[] = {
        {"text", [](const std::string& v) { return failure(order_from_value(J("{\"account\":" + v + "}"))); },
         "a string", {{4, ""}}},
        {"i64", [](const std::string& v) { return failure(order_from_value(J("{\"version\":" + v + "}"))); },
         "i64", {{1, ""}, {2, ""}}},
        {"i32", [](const std::string& v) { return failure(instrument_from_value(J("{\"precision\":" + v + "}"))); },
         "i32", {{1, ""}, {2, ""}}},
        {"f64", [](const std::string& v) { return failure(position_from_value(J("{\"quantity\":" + v + "}"))); },
         "f64", {{1, ""}, {2, ""}, {3, ""}}},
        {"flag", [](const std::string& v) { return failure(order_from_value(J("{\"finalStatus\":" + v + "}"))); },
         "a boolean", {{0, ""}}},
        {"map of texts",
         [](const std::string& v) { return failure(instrument_from_value(J("{\"additionalFields\":" + v + "}"))); },
         "a map", {{6, "invalid type: integer `1`, expected a string"}}},
        {"legs", [](const std::string& v) { return failure(order_from_value(J("{\"legs\":" + v + "}"))); },
         "a sequence", {{5, "invalid type: integer `1`, expected struct OrderLeg"}}},
        {"position key",
         [](const std::string& v) { return failure(position_from_value(J("{\"positionKey\":" + v + "}"))); },
         "struct PositionKey", {{5, ""}, {6, ""}}},
        {"metrics", [](const std::string& v) { return failure(read_account_metrics(J(v))); },
         "struct AccountMetrics", {{5, ""}, {6, ""}}},
    };
    for (const auto& kind : kinds) {
        for (int i = 0; i < static_cast<int>(std::size(values)); ++i) {
            const auto own = kind.own.find(i);
            // Any value not in the kind's own map expects the generic message, built from the
            // value's description and the kind's expected text.
            const std::string expected = own != kind.own.end()
                                             ? own->second
                                             : std::string("invalid type: ") + values[i].described +
                                                   ", expected " + kind.expected;
            EXPECT_EQ(kind.read(values[i].text), expected) << kind.name << " <- " << values[i].text;
        }
        // Null must read as absent for every kind, including the strict ones.
        EXPECT_EQ(kind.read("null"), "") << kind.name << " <- null";
    }
}

TEST(StrictFields, NullIsAbsent) {
    // Every listed field null must give a record equal to a default-constructed one, so null never
    // sets a value.
    auto o = order_from_value(J(R"({"account":null,"version":null,"finalStatus":null,"legs":null,"instruments":null})"));
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o.value(), Order{});
    auto p = position_from_value(J(R"({"positionKey":null,"takeProfit":null,"stopLoss":null,"quantity":null})"));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.value(), Position{});
}

TEST(StrictFields, IntegerRanges) {
    struct Case {
        const char* value;
        const char* i64;  // failure of Order.version, "" when read
        const char* i32;  // failure of Instrument.precision
    };
    // 9223372036854775808 is above the i64 maximum but still an integer, so the message says
    // "invalid value". 18446744073709551616 does not fit a 64-bit integer, is held as a double,
    // and so says "invalid type: floating point". Floats with a zero fraction are never taken as
    // integers. The printed float text follows the double: 1.7e12 shows as `1700000000000.0`,
    // while 1e21 stays `1e21`.
    const Case cases[] = {
        {"9223372036854775807", "", "invalid value: integer `9223372036854775807`, expected i32"},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64",
         "invalid value: integer `9223372036854775808`, expected i32"},
        {"-9223372036854775808", "", "invalid value: integer `-9223372036854775808`, expected i32"},
        {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected i64",
         "invalid type: floating point `1.8446744073709552e19`, expected i32"},
        {"2147483647", "", ""},
        {"2147483648", "", "invalid value: integer `2147483648`, expected i32"},
        {"-2147483648", "", ""},
        {"-2147483649", "", "invalid value: integer `-2147483649`, expected i32"},
        {"3000000000", "", "invalid value: integer `3000000000`, expected i32"},
        {"3.0", "invalid type: floating point `3.0`, expected i64", "invalid type: floating point `3.0`, expected i32"},
        {"7.0", "invalid type: floating point `7.0`, expected i64", "invalid type: floating point `7.0`, expected i32"},
        {"1.7e12", "invalid type: floating point `1700000000000.0`, expected i64",
         "invalid type: floating point `1700000000000.0`, expected i32"},
        {"1e21", "invalid type: floating point `1e21`, expected i64", "invalid type: floating point `1e21`, expected i32"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(order_from_value(J(std::string("{\"version\":") + c.value + "}"))), c.i64) << c.value;
        EXPECT_EQ(failure(instrument_from_value(J(std::string("{\"precision\":") + c.value + "}"))), c.i32)
            << c.value;
    }
    // Both i64 ends must read exactly through the object form, checked on two different fields.
    auto o = order_from_value(J(R"({"version":-9223372036854775808,"legCount":9223372036854775807})"));
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o.value().version, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(o.value().leg_count, std::numeric_limits<std::int64_t>::max());
    // The i32 minimum must read; the cases above show that one below it fails.
    auto i = instrument_from_value(J(R"({"precision":-2147483648,"currencyPrecision":2})"));
    ASSERT_TRUE(i.ok());
    EXPECT_EQ(i.value().precision, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(i.value().currency_precision, 2);
}

TEST(StrictFields, OffendingTextsAreEscaped) {
    const std::string body = R"({"version":"a\"b\\c\n\u001b\u009b\u00e9"})";
    EXPECT_EQ(failure(order_from_value(J(body))),
              "invalid type: string \"a\\\"b\\\\c\\n\\u{1b}\\u{9b}\xc3\xa9\", expected i64");
}

// --- the lenient pair --------------------------------------------------------

TEST(LenientText, NumbersTextsObjectsAndNull) {
    struct Case {
        const char* value;
        std::optional<std::string> text;
    };
    // Numbers keep their written form, including -0.0, 12345.0 and 1e21. Strings lose their
    // quotes. Booleans become their words. Arrays and objects become compact text with sorted
    // keys. Only null gives nullopt; an empty string is present.
    const Case cases[] = {
        {"12345", "12345"},
        {"-7", "-7"},
        {"18446744073709551615", "18446744073709551615"},
        {"12345.0", "12345.0"},
        {"12.5", "12.5"},
        {"1e21", "1e21"},
        {"0.00001", "0.00001"},
        {"-0.0", "-0.0"},
        {"\"abc\"", "abc"},
        {"\"\"", ""},  // present and empty, not absent
        {"true", "true"},
        {"false", "false"},
        {"[1,2]", "[1,2]"},
        {"[1.5e300, 1e-7]", "[1.5e300,1e-7]"},
        {"{\"b\":1, \"a\":{\"c\":\"\\n\"}}", "{\"a\":{\"c\":\"\\n\"},\"b\":1}"},
        {"{}", "{}"},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lenient_opt_string(J(c.value)), c.text) << c.value;
        // The ids that use it, each of them.
        const std::string v = c.value;
        // Every id field said to use the lenient reader is checked through its own record, so a
        // field switched to a strict kind would fail here.
        auto order = order_from_value(J("{\"orderId\":" + v + ",\"orderChainId\":" + v + "}"));
        ASSERT_TRUE(order.ok()) << c.value;
        EXPECT_EQ(order.value().order_id, c.text);
        EXPECT_EQ(order.value().order_chain_id, c.text);
        auto key = read_position_key(J("{\"instrumentId\":" + v + "}"));
        ASSERT_TRUE(key.ok() && key.value());
        EXPECT_EQ(key.value()->instrument_id, c.text);
        auto inst = instrument_from_value(J("{\"id\":" + v + "}"));
        ASSERT_TRUE(inst.ok());
        EXPECT_EQ(inst.value().id, c.text);
        // The streaming reader must give the same id text as the value reader, for every case.
        auto from_text = instrument_from_text("{\"id\":" + v + "}");
        ASSERT_TRUE(from_text.ok()) << failure(from_text);
        EXPECT_EQ(from_text.value().id, c.text) << c.value;
    }
}

TEST(LenientText, FromTextReader) {
    // Elements are read one at a time, straight from the text. The object still comes back with
    // its keys sorted, as the value path gives them.
    JsonTextReader reader(R"( [12345, 1e21, "x", null, {"b":2,"a":1}] )");
    ASSERT_TRUE(reader.begin_array().ok());
    std::vector<std::optional<std::string>> got;
    for (;;) {
        auto more = reader.next_element();
        ASSERT_TRUE(more.ok());
        if (!more.value()) break;
        auto v = lenient_opt_string_text(reader);
        ASSERT_TRUE(v.ok());
        got.push_back(v.value());
    }
    EXPECT_TRUE(reader.finish().ok());
    const std::vector<std::optional<std::string>> want{"12345", "1e21", "x", std::nullopt, "{\"a\":1,\"b\":2}"};
    EXPECT_EQ(got, want);

    // In "[1,}" the first element reads, and next_element reports another one because of the
    // comma. The lenient read then fails at the '}' in column 4.
    JsonTextReader broken("[1,}");
    ASSERT_TRUE(broken.begin_array().ok());
    ASSERT_TRUE(broken.next_element().ok());
    ASSERT_TRUE(lenient_opt_string_text(broken).ok());
    ASSERT_TRUE(broken.next_element().value());
    auto bad = lenient_opt_string_text(broken);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(json_error_text(bad.error()), "expected value at line 1 column 4");
}

TEST(LenientNumber, NumbersAndEverythingElse) {
    struct Case {
        const char* value;
        std::optional<double> number;
    };
    // Any JSON number becomes a double, even the 64-bit ends and an underflowing 1e-400.
    // Everything else becomes nullopt, a numeric string included, instead of an error.
    const Case cases[] = {
        {"5", 5.0},
        {"-5", -5.0},
        {"2.5", 2.5},
        {"18446744073709551615", 18446744073709551615.0},
        {"-9223372036854775808", -9223372036854775808.0},
        {"1e-400", 0.0},
        {"\"12.5\"", std::nullopt},
        {"\"NaN\"", std::nullopt},
        {"\"\"", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"[1]", std::nullopt},
        {"{\"a\":1}", std::nullopt},
    };
    // These are the lenient number fields of Order and OrderLeg. A wrong kind in any of them must
    // leave the record readable.
    const char* order_keys[] = {"quantity", "limitPrice", "averagePrice", "filledQuantity", "remainingQuantity"};
    const char* leg_keys[] = {"price", "legRatio", "quantity", "filledQuantity", "remainingQuantity", "averagePrice"};
    for (const auto& c : cases) {
        EXPECT_EQ(lenient_opt_f64(J(c.value)), c.number) << c.value;
        for (const char* key : order_keys) {
            auto o = order_from_value(J(std::string("{\"orderId\":\"1\",\"") + key + "\":" + c.value + "}"));
            ASSERT_TRUE(o.ok()) << key << " <- " << c.value;  // never fails the order
            EXPECT_EQ(o.value().order_id, "1");
        }
        for (const char* key : leg_keys) {
            auto legs = read_order_leg(J(std::string("[{\"") + key + "\":" + c.value + "}]"));
            ASSERT_TRUE(legs.ok()) << key << " <- " << c.value;
        }
    }
    // The string "10" and a null both give nullopt, while numbers are kept, including a negative
    // remainder.
    auto o = order_from_value(J(R"({"quantity":"10","limitPrice":150,"averagePrice":1.5,
                                    "filledQuantity":null,"remainingQuantity":-2})"));
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o.value().quantity, std::nullopt);
    EXPECT_EQ(o.value().limit_price, 150.0);
    EXPECT_EQ(o.value().average_price, 1.5);
    EXPECT_EQ(o.value().filled_quantity, std::nullopt);
    EXPECT_EQ(o.value().remaining_quantity, -2.0);
}

// --- object and array forms ---------------------------------------------------

TEST(ObjectForm, FirstFailingKeyInByteOrderAndUndeclaredKeysSkipped) {
    // Both fields are wrong, but "finalStatus" sorts before "version" in byte order, so its error
    // is the one reported.
    EXPECT_EQ(failure(order_from_value(J(R"({"version":"x","finalStatus":1})"))),
              "invalid type: integer `1`, expected a boolean");
    // "Side" differs in case from the declared "side", so it is skipped. Although it would sort
    // before "version", the version error is the one reported.
    EXPECT_EQ(failure(order_from_value(J(R"({"version":"x","Side":1})"))),
              "invalid type: string \"x\", expected i64");

    // Undeclared keys are skipped whatever they hold: "zzz", "Account", and the empty key. Of the
    // two "side" keys, the parsed object holds only the later one.
    auto o = order_from_value(J(R"({"zzz":{"deep":[1,{"x":null}]},"Account":5,"account":"a","":[],
                                    "side":"SELL","side":"BUY"})"));
    ASSERT_TRUE(o.ok()) << failure(o);
    EXPECT_EQ(o.value().account, "a");
    EXPECT_EQ(o.value().side, "BUY");  // the parsed value kept the later one
}

TEST(ObjectForm, FullOrder) {
    // A numeric orderId and orderChainId become the text "12345" and "777". instruments is kept as
    // raw JSON. Times are i64 and may be negative.
    auto o = order_from_value(J(R"({
        "account":"A1","orderId":12345,"orderCode":"OC","version":2,"clientOrderId":"c","actionCode":"NEW",
        "legCount":1,"type":"LIMIT","instrument":"AAPL","status":"WORKING","finalStatus":true,"side":"BUY",
        "tif":"GTC","legs":[{"instrument":"AAPL","positionEffect":"OPENING","price":1,"legRatio":1,
        "quantity":10,"filledQuantity":0,"remainingQuantity":10,"averagePrice":0}],
        "issueTime":"t1","transactionTime":"t2","orderChainId":777,"quantity":-10,"limitPrice":150.5,
        "averagePrice":0,"filledQuantity":0,"remainingQuantity":10,"rejectReason":"r","timeInForce":"GTC",
        "instruments":{"AAPL":{"id":1}},"createdTime":1700000000000,"modifiedTime":1700000000001,
        "lastFillTime":-1})"));
    ASSERT_TRUE(o.ok()) << failure(o);
    const Order& v = o.value();
    EXPECT_EQ(v.order_id, "12345");
    EXPECT_EQ(v.order_chain_id, "777");
    EXPECT_EQ(v.version, 2);
    EXPECT_EQ(v.final_status, true);
    ASSERT_TRUE(v.legs && v.legs->size() == 1);
    EXPECT_EQ((*v.legs)[0].position_effect, "OPENING");
    EXPECT_EQ((*v.legs)[0].quantity, 10.0);
    EXPECT_EQ(v.quantity, -10.0);
    EXPECT_EQ(v.instruments, J(R"({"AAPL":{"id":1}})"));
    EXPECT_EQ(v.created_time, 1700000000000);
    EXPECT_EQ(v.last_fill_time, -1);
    EXPECT_EQ(v.time_in_force, "GTC");
}

TEST(ArrayForm, TooLongTooShortAndByPosition) {
    // An array of n nulls, which is valid for every field of every record.
    auto nulls = [](std::size_t n) {
        json a = json::array();
        for (std::size_t i = 0; i < n; ++i) a.push_back(nullptr);
        return a;
    };
    struct Case {
        const char* record;
        std::size_t fields;
        std::size_t strict;  // a field that a sequence fails
        std::function<std::string(json)> read;
    };
    // fields is the number of declared keys, the same number the index lookups below return for an
    // unknown key. strict is a field whose kind refuses a sequence; for example, Order index 0 is
    // the text field account.
    const Case cases[] = {
        {"Order", 28, 0, [](json v) { return failure(order_from_value(std::move(v))); }},
        {"OrderLeg", 8, 1, [](json v) { return failure(read_order_leg(json::array({std::move(v)}))); }},
        {"PositionKey", 2, 1, [](json v) { return failure(read_position_key(std::move(v))); }},
        {"AccountMetrics", 12, 11, [](json v) { return failure(read_account_metrics(std::move(v))); }},
        {"Position", 14, 13, [](json v) { return failure(position_from_value(std::move(v))); }},
        {"Instrument", 17, 16, [](json v) { return failure(instrument_from_value(std::move(v))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(c.read(json::array()), "");
        // An empty array and an array of exactly the field count both read. Missing trailing
        // fields stay absent.
        EXPECT_EQ(c.read(nulls(c.fields)), "");
        // One element too many fails with the actual length. For Order that is "invalid length 29,
        // expected fewer elements in array".
        EXPECT_EQ(c.read(nulls(c.fields + 1)),
                  "invalid length " + std::to_string(c.fields + 1) + ", expected fewer elements in array");
        EXPECT_EQ(c.read(nulls(c.fields + 12)),
                  "invalid length " + std::to_string(c.fields + 12) + ", expected fewer elements in array");
        // A wrong element among the declared ones is named before the length.
        json wrong = nulls(c.fields + 1);
        // With the sequence at a declared position and one element too many, the element's type
        // error must win over the length error.
        wrong[c.strict] = json::array({1});
        EXPECT_NE(c.read(wrong).find("invalid type: sequence"), std::string::npos) << c.read(wrong);
    }

    // A short array fills only the leading fields by position: account, then orderId, whose 42
    // becomes "42".
    auto two = order_from_value(J(R"(["A1", 42])"));
    ASSERT_TRUE(two.ok());
    Order want;
    want.account = "A1";
    want.order_id = "42";
    EXPECT_EQ(two.value(), want);

    // The position order is uid, accountId, positionKey, quantity, cost, costBasis, openCost,
    // marginRate, time, modifiedTime, userLogin, takeProfit, stopLoss, symbol. So 0.5 is
    // marginRate and 11 is modifiedTime, and the null stopLoss stays nullopt. The nested [7,"P1"]
    // is a PositionKey in array form.
    auto p = position_from_value(J(R"(["u1","acc",[7,"P1"],1.5,2,3,4,0.5,10,11,"login",{"p":1},null,"AAPL"])"));
    ASSERT_TRUE(p.ok()) << failure(p);
    EXPECT_EQ(p.value().uid, "u1");
    EXPECT_EQ(p.value().position_key, (PositionKey{"7", "P1"}));
    EXPECT_EQ(p.value().margin_rate, 0.5);
    EXPECT_EQ(p.value().modified_time, 11);
    EXPECT_EQ(p.value().take_profit, J(R"({"p":1})"));
    EXPECT_EQ(p.value().stop_loss, std::nullopt);
    EXPECT_EQ(p.value().symbol, "AAPL");

    // By position, the eighth element is stockBuyingPower and the twelfth is dayOpenPl.
    auto m = read_account_metrics(J("[1,2,3,4,5,6,7,8,9,10,11,12]"));
    ASSERT_TRUE(m.ok() && m.value());
    EXPECT_EQ(m.value()->available_funds, 1.0);
    EXPECT_EQ(m.value()->stock_buying_power, 8.0);
    EXPECT_EQ(m.value()->day_open_pl, 12.0);
}

TEST(Records, WrongJsonTypeForTheRecord) {
    struct Case {
        std::function<std::string(json)> read;
        const char* expected;
    };
    // Each reader names its own struct when the whole value is of the wrong JSON type. OrderLeg is
    // reached through a one-element list.
    const Case cases[] = {
        {[](json v) { return failure(order_from_value(std::move(v))); }, "struct Order"},
        {[](json v) { return failure(read_order_leg(json::array({std::move(v)}))); }, "struct OrderLeg"},
        {[](json v) { return failure(position_from_value(std::move(v))); }, "struct Position"},
        {[](json v) { return failure(instrument_from_value(std::move(v))); }, "struct Instrument"},
        {[](json v) { return failure(read_position_key(std::move(v))); }, "struct PositionKey"},
        {[](json v) { return failure(read_account_metrics(std::move(v))); }, "struct AccountMetrics"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.read(J("\"x\"")), std::string("invalid type: string \"x\", expected ") + c.expected);
        EXPECT_EQ(c.read(J("12")), std::string("invalid type: integer `12`, expected ") + c.expected);
        EXPECT_EQ(c.read(J("false")), std::string("invalid type: boolean `false`, expected ") + c.expected);
    }
    // Optional nested records take null as absent; the others fail on it.
    EXPECT_EQ(read_position_key(json()).value(), std::nullopt);
    EXPECT_EQ(read_account_metrics(json()).value(), std::nullopt);
    EXPECT_EQ(failure(order_from_value(json())), "invalid type: null, expected struct Order");
    EXPECT_EQ(failure(position_from_value(json())), "invalid type: null, expected struct Position");
}

// --- lists ------------------------------------------------------------------

TEST(Legs, PresentEmptyAbsentAndWrong) {
    // A null list is absent, while an empty array gives a present, empty vector.
    EXPECT_EQ(read_order_leg(json()).value(), std::nullopt);
    EXPECT_EQ(read_order_leg(J("[]")).value(), std::vector<OrderLeg>{});
    EXPECT_EQ(failure(read_order_leg(J("{}"))), "invalid type: map, expected a sequence");
    EXPECT_EQ(failure(read_order_leg(J("\"x\""))), "invalid type: string \"x\", expected a sequence");
    // A null element fails, although a null list is fine.
    EXPECT_EQ(failure(read_order_leg(J("[{},null]"))), "invalid type: null, expected struct OrderLeg");
    EXPECT_EQ(failure(read_order_leg(J(R"([{"instrument":1}])"))), "invalid type: integer `1`, expected a string");

    // The first leg uses array form: instrument, positionEffect, price, then legRatio, whose "x"
    // is a lenient number and so gives nullopt. The second leg uses object form.
    auto legs = read_order_leg(J(R"([["AAPL","OPENING",1.5,"x"],{"quantity":2}])"));
    ASSERT_TRUE(legs.ok() && legs.value());
    ASSERT_EQ(legs.value()->size(), 2u);
    EXPECT_EQ((*legs.value())[0].instrument, "AAPL");
    EXPECT_EQ((*legs.value())[0].price, 1.5);
    EXPECT_EQ((*legs.value())[0].leg_ratio, std::nullopt);
    EXPECT_EQ((*legs.value())[1].quantity, 2.0);

    auto empty = order_from_value(J(R"({"legs":[]})"));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value().legs, std::vector<OrderLeg>{});
    EXPECT_EQ(failure(order_from_value(J(R"({"legs":{}})"))), "invalid type: map, expected a sequence");
}

TEST(Lists, OneBadElementFailsTheWholeList) {
    struct Case {
        const char* body;
        std::string orders;  // failure of orders_from_value, "" when read
    };
    // A bad element fails the whole list with that element's message; no partial list is returned.
    // A lenient field given a string does not fail.
    const Case cases[] = {
        {R"([{"orderId":"1"},"x",{"orderId":"3"}])", "invalid type: string \"x\", expected struct Order"},
        {R"([{"orderId":"1"},null])", "invalid type: null, expected struct Order"},
        {R"([{"orderId":"1"},{"version":"2"}])", "invalid type: string \"2\", expected i64"},
        {R"([{"orderId":"1"},{"quantity":"2"}])", ""},
        {R"({"orderId":"1"})", "invalid type: map, expected a sequence"},
        {"null", "invalid type: null, expected a sequence"},
        {"[]", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(orders_from_value(J(c.body))), c.orders) << c.body;
    }

    // Object and array forms may be mixed in one list, and the element order is kept.
    auto orders = orders_from_value(J(R"([{"orderId":"b"},["acc","a"],{"orderId":3}])"));
    ASSERT_TRUE(orders.ok());
    ASSERT_EQ(orders.value().size(), 3u);
    EXPECT_EQ(orders.value()[0].order_id, "b");
    EXPECT_EQ(orders.value()[1].order_id, "a");
    EXPECT_EQ(orders.value()[1].account, "acc");
    EXPECT_EQ(orders.value()[2].order_id, "3");

    // Position quantity is strict f64, unlike the lenient order quantity, so a string fails the
    // list.
    EXPECT_EQ(failure(positions_from_value(J(R"([{"quantity":1},{"quantity":"1"}])"))),
              "invalid type: string \"1\", expected f64");
    EXPECT_EQ(failure(instruments_from_value(J(R"([{"symbol":"A"},{"open":"yes"}])"))),
              "invalid type: string \"yes\", expected a boolean");
    auto instruments = instruments_from_value(J(R"([{"symbol":"A"},{"symbol":"B","open":false}])"));
    ASSERT_TRUE(instruments.ok());
    ASSERT_EQ(instruments.value().size(), 2u);
    EXPECT_EQ(instruments.value()[1].open, false);
}

TEST(Lists, LongArraysAreReadWhole) {
    json body = json::array();
    // The integer orderIds come out as text; the last one shows that no element was dropped.
    for (int i = 0; i < 30'000; ++i) body.push_back(json{{"orderId", i}});
    auto orders = orders_from_value(std::move(body));
    ASSERT_TRUE(orders.ok());
    ASSERT_EQ(orders.value().size(), 30'000u);
    EXPECT_EQ(orders.value().back().order_id, "29999");
}

// --- positions, metrics, instruments ------------------------------------------

TEST(PositionReader, StrictNumbersAndHeldValues) {
    // positionKey is a nested record whose integer instrumentId becomes "7". takeProfit and
    // stopLoss hold any JSON as given. The unknown "extra" key is skipped.
    auto p = position_from_value(J(R"({"uid":"u","accountId":"a","positionKey":{"instrumentId":7,"positionCode":"P"},
        "quantity":-3,"cost":1.5,"costBasis":2,"openCost":3,"marginRate":0.25,"time":1,"modifiedTime":2,
        "userLogin":"me","takeProfit":{"price":1},"stopLoss":[1,2],"symbol":"AAPL","extra":"x"})"));
    ASSERT_TRUE(p.ok()) << failure(p);
    EXPECT_EQ(p.value().position_key, (PositionKey{"7", "P"}));
    EXPECT_EQ(p.value().quantity, -3.0);
    EXPECT_EQ(p.value().take_profit, J(R"({"price":1})"));
    EXPECT_EQ(p.value().stop_loss, J("[1,2]"));

    EXPECT_EQ(failure(position_from_value(J(R"({"quantity":"3"})"))), "invalid type: string \"3\", expected f64");
    // time is strict i64, so 1.0 is refused even though it has no fraction.
    EXPECT_EQ(failure(position_from_value(J(R"({"time":1.0})"))), "invalid type: floating point `1.0`, expected i64");
    EXPECT_EQ(failure(position_from_value(J(R"({"positionKey":"k"})"))),
              "invalid type: string \"k\", expected struct PositionKey");
    // An error inside the nested key comes out as that field's own message, with nothing added for
    // the outer record.
    EXPECT_EQ(failure(position_from_value(J(R"({"positionKey":{"positionCode":5}})"))),
              "invalid type: integer `5`, expected a string");
}

TEST(MetricsReader, AllTwelveByKey) {
    auto m = read_account_metrics(J(R"({"availableFunds":1,"openPl":-2.5,"equity":3,"initialMargin":4,
        "maintenanceMargin":5,"netLiquidation":6,"cashWithoutLoan":7,"stockBuyingPower":8,"settledFunds":9,
        "dayClosedPl":10,"dayNetPl":11,"dayOpenPl":12,"other":"x"})"));
    ASSERT_TRUE(m.ok() && m.value());
    const AccountMetrics& v = *m.value();
    EXPECT_EQ(v.open_pl, -2.5);
    EXPECT_EQ(v.maintenance_margin, 5.0);
    EXPECT_EQ(v.settled_funds, 9.0);
    EXPECT_EQ(v.day_closed_pl, 10.0);
    EXPECT_EQ(v.day_net_pl, 11.0);
    // An empty object gives a present record with every metric absent.
    EXPECT_EQ(read_account_metrics(J("{}")).value(), AccountMetrics{});
    EXPECT_EQ(failure(read_account_metrics(J(R"({"equity":"1000"})"))),
              "invalid type: string \"1000\", expected f64");
}

TEST(InstrumentReader, AdditionalFields) {
    // The map's keys come out sorted.
    auto i = instrument_from_value(J(R"({"additionalFields":{"b":"2","a":"1"}})"));
    ASSERT_TRUE(i.ok());
    EXPECT_EQ(i.value().additional_fields, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(instrument_from_value(J(R"({"additionalFields":{}})")).value().additional_fields,
              (std::map<std::string, std::string>{}));
    // A null map value is an error, not an absent entry.
    EXPECT_EQ(failure(instrument_from_value(J(R"({"additionalFields":{"a":null}})"))),
              "invalid type: null, expected a string");
}

// The same object through the value reader and the text reader.
TEST(InstrumentFromText, BesideTheValueReader) {
    std::string seventeen_nulls_and_one = "[";
    for (int k = 0; k < 17; ++k) seventeen_nulls_and_one += "null,";
    seventeen_nulls_and_one += "\"x\"]";
    struct Case {
        std::string text;
        std::string value;  // failure of the value reader ("" read; "malformed" for any parse failure)
        std::string text_failure;
    };
    // The value path parses first and then reads, so a repeated key silently keeps its last value.
    // The text reader refuses a repeated record field, yet inside additionalFields it keeps the
    // last value, as the final check shows. Text-reader messages add the line and column, counted
    // in bytes from 1. For example, in {"precision":3000000000} the digits occupy columns 14 to
    // 23, and the error names column 23.
    const Case cases[] = {
        {R"({"id":12345,"symbol":"AAPL","precision":2,"open":true,"additionalFields":{"k":"v","k":"w"}})", "", ""},
        {R"({"symbol":"A","symbol":"B"})", "", "duplicate field `symbol` at line 1 column 23"},
        {R"({"id":1,"id":"1"})", "", "duplicate field `id` at line 1 column 13"},
        {R"({"symbol":"A"} x)", "malformed", "trailing characters at line 1 column 16"},
        {R"({"symbol":"A"}   )", "", ""},
        {R"({"symbol":"A",})", "malformed", "trailing comma at line 1 column 15"},
        {seventeen_nulls_and_one, "invalid length 18, expected fewer elements in array",
         "trailing characters at line 1 column 87"},
        {"{\n  \"precision\": 7.0\n}", "invalid type: floating point `7.0`, expected i32",
         "invalid type: floating point `7.0`, expected i32 at line 2 column 18"},
        {R"({"precision":3000000000})", "invalid value: integer `3000000000`, expected i32",
         "invalid value: integer `3000000000`, expected i32 at line 1 column 23"},
        {R"({"symbol":1,"currency":2})", "invalid type: integer `2`, expected a string",
         "invalid type: integer `1`, expected a string at line 1 column 11"},
        {R"("x")", "invalid type: string \"x\", expected struct Instrument",
         "invalid type: string \"x\", expected struct Instrument at line 1 column 3"},
        {"null", "invalid type: null, expected struct Instrument",
         "invalid type: null, expected struct Instrument at line 1 column 4"},
        {R"({"additionalFields":[]})", "invalid type: sequence, expected a map",
         "invalid type: sequence, expected a map at line 1 column 22"},
        {R"(["7","AAPL"])", "", ""},
        {R"({"unknown":[[[{"a":[]}]]],"symbol":"A"})", "", ""},
        {"{\"symbol\":\"A\"", "malformed", "EOF while parsing an object at line 1 column 13"},
        {"", "malformed", "EOF while parsing a value at line 1 column 0"},
        {"{\"symbol\":\"\xff\"}", "malformed", "invalid UTF-8 in string at line 1 column 13"},
        {"{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}", "malformed",
         "recursion limit exceeded at line 1 column 133"},
        // Escapes decode to the same text in both readers.
        {R"({"symbol":"\u0041\u00e9\u20AC\u002f\/\"\\\b\f\n\r\t"})", "", ""},
        {R"({"symbol":"\ud83d\udd11 \uD834\uDD1E"})", "", ""},
        {R"({"symbol":"\u0000"})", "", ""},
        {R"({"symbol":"\ud800"})", "malformed", "lone leading surrogate in hex escape at line 1 column 17"},
        {R"({"symbol":"\ud800\u0041"})", "malformed", "lone leading surrogate in hex escape at line 1 column 23"},
        {R"({"symbol":"\udc00"})", "malformed", "lone trailing surrogate in hex escape at line 1 column 17"},
        {R"({"symbol":"\u12G4"})", "malformed", "invalid escape at line 1 column 16"},
        {R"({"symbol":"\u12"})", "malformed", "invalid escape at line 1 column 16"},
        {R"({"symbol":"\x"})", "malformed", "invalid escape at line 1 column 13"},
        // Numbers at the edges of the ranges read alike.
        {R"({"multiplier":1.7976931348623157e308,"precision":-2147483648})", "", ""},
        {R"({"multiplier":1e-400,"id":0})", "", ""},
        {R"({"multiplier":-0.0})", "", ""},
        {R"({"id":18446744073709551615})", "", ""},
        {R"({"multiplier":18446744073709551616})", "", ""},
        {R"({"multiplier":1e400})", "number out of range", "number out of range at line 1 column 19"},
        {R"({"multiplier":-1.8e308})", "number out of range", "number out of range at line 1 column 22"},
        {R"({"precision":2147483648})", "invalid value: integer `2147483648`, expected i32",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 23"},
        // One leading byte-order mark is skipped by both; a second one, or one
        // after a blank, is not JSON.
        {"\xEF\xBB\xBF{\"symbol\":\"A\"}", "", ""},
        {"\xEF\xBB\xBF{\"precision\":7.0}", "invalid type: floating point `7.0`, expected i32",
         "invalid type: floating point `7.0`, expected i32 at line 1 column 19"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "malformed", "expected value at line 1 column 4"},
        {" \xEF\xBB\xBF{}", "malformed", "expected value at line 1 column 2"},
        {"\xEF\xBB{}", "malformed", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        auto parsed = parse_peer_json(c.text);
        // A parse failure is carried through as the value path's result, so both paths can be
        // compared the same way.
        Result<Instrument> by_value = parsed.ok() ? instrument_from_value(std::move(parsed).value())
                                                  : Result<Instrument>(parsed.error());
        auto by_text = instrument_from_text(c.text);
        if (c.value == "malformed") {
            EXPECT_FALSE(parsed.ok());
        } else {
            EXPECT_EQ(failure(by_value), c.value);
        }
        EXPECT_EQ(failure(by_text), c.text_failure);
        if (by_value.ok() && by_text.ok()) {
            // The results are compared only when both succeed; the repeated-key cases never reach
            // here, because the text reader fails them.
            EXPECT_EQ(by_value.value(), by_text.value());  // where the text has no repeat
        }
    }

    auto i = instrument_from_text(R"({"id":12345,"symbol":"AAPL","precision":2,"open":true,
        "additionalFields":{"k":"v","k":"w"},"multiplier":100,"tradingHours":"09:30-16:00"})");
    ASSERT_TRUE(i.ok());
    EXPECT_EQ(i.value().id, "12345");
    EXPECT_EQ(i.value().precision, 2);
    EXPECT_EQ(i.value().multiplier, 100.0);
    // The text reader keeps the last of the repeated keys inside additionalFields.
    EXPECT_EQ(i.value().additional_fields, (std::map<std::string, std::string>{{"k", "w"}}));
}

// --- times ----------------------------------------------------------------------

TEST(MillisToIsoText, AcrossItsRange) {
    struct Case {
        std::int64_t millis;
        const char* text;
    };
    // Milliseconds are dropped by rounding toward negative infinity, so -1 to -1000 all fall in
    // the last second of 1969. Years above 9999 take a leading '+', years below zero a '-', and
    // year zero prints as "0000". Outside the range bounded by +262142 and -262143, and at either
    // int64 end, the result is the empty string.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {999, "1970-01-01T00:00:00Z"},
        {1000, "1970-01-01T00:00:01Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {-999, "1969-12-31T23:59:59Z"},
        {-1000, "1969-12-31T23:59:59Z"},
        {-1001, "1969-12-31T23:59:58Z"},
        {951782400000, "2000-02-29T00:00:00Z"},
        {1700000000123, "2023-11-14T22:13:20Z"},
        {253402300799000, "9999-12-31T23:59:59Z"},
        {253402300800000, "+10000-01-01T00:00:00Z"},
        {971890963200000, "+32768-01-01T00:00:00Z"},
        {-62167219200000, "0000-01-01T00:00:00Z"},
        {-62167219201000, "-0001-12-31T23:59:59Z"},
        {8210266876799000, "+262142-12-31T23:59:59Z"},
        {8210266876800000, ""},
        {-8334601228800000, "-262143-01-01T00:00:00Z"},
        {-8334601228800001, ""},
        {std::numeric_limits<std::int64_t>::max(), ""},
        {std::numeric_limits<std::int64_t>::min(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(millis_to_iso_text(c.millis), c.text) << c.millis;
    }
}

// --- key lookups ---------------------------------------------------------------

TEST(FieldIndex, DeclaredOrderExactKeys) {
    const char* position_keys[] = {"uid", "accountId", "positionKey", "quantity", "cost", "costBasis", "openCost",
                                   "marginRate", "time", "modifiedTime", "userLogin", "takeProfit", "stopLoss",
                                   "symbol"};
    for (std::size_t i = 0; i < std::size(position_keys); ++i) EXPECT_EQ(position_field_index(position_keys[i]), i);
    const char* instrument_keys[] = {"id", "symbol", "description", "type", "subtype", "currency",
                                     "currencyPrecision", "precision", "pipsSize", "quantityIncrement",
                                     "quantityPrecision", "priceIncrement", "lotSize", "multiplier", "open",
                                     "tradingHours", "additionalFields"};
    for (std::size_t i = 0; i < std::size(instrument_keys); ++i) {
        EXPECT_EQ(instrument_field_index(instrument_keys[i]), i);
    }
    struct Case {
        std::size_t (*lookup)(std::string_view);
        const char* key;
        std::size_t index;
    };
    // Lookups are exact and case-sensitive. An unknown key, the empty key, or one with a trailing
    // space gives the record's field count: 28 for Order, 8 for OrderLeg, 2 for PositionKey, 12
    // for AccountMetrics, 14 for Position and 17 for Instrument. These match the lengths that the
    // array-form test allows.
    const Case cases[] = {
        {order_field_index, "account", 0},       {order_field_index, "legs", 13},
        {order_field_index, "timeInForce", 23},  {order_field_index, "lastFillTime", 27},
        {order_field_index, "OrderId", 28},      {order_field_index, "", 28},
        {order_leg_field_index, "averagePrice", 7}, {order_leg_field_index, "side", 8},
        {position_key_field_index, "positionCode", 1}, {position_key_field_index, "instrumentid", 2},
        {account_metrics_field_index, "dayOpenPl", 11}, {account_metrics_field_index, "equity ", 12},
        {position_field_index, "Uid", 14},       {instrument_field_index, "ID", 17},
    };
    for (const auto& c : cases) EXPECT_EQ(c.lookup(c.key), c.index) << c.key;
}

}  // namespace
}  // namespace halvoran
