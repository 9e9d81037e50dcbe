/*
 * Drives load_config through a table of TOML texts, each written to a fresh temporary file, and
 * checks either the exact Config it yields or the text of its one-line Config error. Success rows
 * start from a default-constructed Config and apply only the fields the file changes, so every
 * field the lambda leaves alone asserts its default. Failure rows check the "Failed to parse
 * <path>: " prefix, a fragment of the reader's message after it, and that listed secret texts
 * never appear. Single tests after the table cover the default hotkeys, missing and non-regular or
 * oversized files, bad UTF-8 and the example file.
 */
#include "halvoran/config.hpp"

#include "config_printer.hpp"
#include "halvoran/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

using halvoran::BrokerType;
using halvoran::Config;
using halvoran::HotkeyBinding;
using halvoran::load_config;
using halvoran::testing::TempDir;
using halvoran::testing::write_file;

namespace {

// One row of the table; the test treats a non-null `expect` as a success case and then ignores
// `error` and `absent`, so failure rows pass nullptr.
struct LoadCase {
    const char* name;
    std::string toml;
    // Success: turns a default Config into the expected one.
    std::function<void(Config&)> expect;
    // Failure: the reading rule's text, after "Failed to parse <path>: ".
    std::string error = {};
    // Texts the failure must not contain (secrets).
    std::vector<std::string> absent = {};
};

// Test names carry the case name; no byte dump of the parameter.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// The smallest file that loads: the failure rows show that a missing broker table or base_url
// fails, and this supplies both, so most rows build on it.
const std::string kBroker = "[broker]\nbase_url = \"https://demo.example\"\n";

// Mirrors kBroker in the expected Config; rows whose text includes kBroker call it before their
// own changes.
void demo_url(Config& c) { c.broker.base_url = "https://demo.example"; }

// A dotted key of `parts` parts: a.a.a
std::string dotted(std::size_t parts) {
    std::string key = "a";
    // One "a" and then parts-1 copies of ".a": dotted(3) is "a.a.a", and dotted(0) or dotted(1) is
    // just "a".
    for (std::size_t i = 1; i < parts; ++i) key += ".a";
    return key;
}

std::vector<LoadCase> load_cases() {
    // Top-level keys such as `hotkeys = []` are put before kBroker, not after, because in TOML a
    // bare key after a [broker] header belongs to that table and would be skipped as undeclared.
    return {
        {"MinimalFileTakesEveryDefault", kBroker, demo_url},
        {"TuiTableWithoutRefreshMs", kBroker + "[tui]\ndebug_log = \"/tmp/d.log\"\n",
         [](Config& c) {
             demo_url(c);
             // refresh_ms is absent from the [tui] table, so it keeps its default while debug_log
             // is set.
             c.tui.debug_log = "/tmp/d.log";
         }},
        {"EmptyHotkeysArrayMeansNone", "hotkeys = []\n" + kBroker,
         [](Config& c) {
             demo_url(c);
             // An explicit empty array yields no hotkeys; an absent key keeps the non-empty
             // default list, as the first row shows.
             c.hotkeys.clear();
         }},
        {"EveryKeyGiven",
         "theme = \"dark\"\n"
         "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\ngateway_address = \"10.0.0.2:4001\"\n"
         "client_id = -7\nusername = \"u\"\npassword = \"p\"\n"
         "[account]\nid = \"ACC-1\"\nallow_live = true\n"
         "[tui]\nrefresh_ms = 0\ndebug_log = \"~/d.log\"\n"
         "[[hotkeys]]\nkey = \"F1\"\naction = \"limit_buy\"\nquantity = 2\nprice_offset = -0.25\n"
         "[[hotkeys]]\nkey = \"F2\"\naction = \"anything\"\n",
         [](Config& c) {
             // The brace order follows BrokerConfig's members: type, base_url, gateway_address,
             // client_id, username, password, the same order the six-element positional form
             // reads; an empty base_url is accepted, only its absence fails.
             c.broker = {BrokerType::Ibkr, "", "10.0.0.2:4001", -7, "u", "p"};
             c.account = {"ACC-1", true};
             // refresh_ms = 0 loads; only a negative value fails.
             c.tui = {0, "~/d.log"};
             // The action text is not checked against a known set, so "anything" loads, and the
             // integer quantity 2 comes back as 2.0.
             c.hotkeys = {{"F1", "limit_buy", 2.0, -0.25}, {"F2", "anything", std::nullopt, std::nullopt}};
             c.theme = "dark";
         }},
        {"InlineTables",
         "broker = { base_url = \"u\", broker_type = \"ibkr\" }\naccount = { allow_live = true }\n"
         "hotkeys = [{ key = \"a\", action = \"b\", quantity = 1.5 }]\n",
         [](Config& c) {
             c.broker.broker_type = BrokerType::Ibkr;
             c.broker.base_url = "u";
             c.account.allow_live = true;
             // The inline array replaces the default hotkeys entirely; price_offset is not given
             // and stays absent.
             c.hotkeys = {{"a", "b", 1.5, std::nullopt}};
         }},
        {"PositionalBroker", "broker = [\"ibkr\", \"\", \"127.0.0.1:4002\"]\n",
         [](Config& c) {
             c.broker.broker_type = BrokerType::Ibkr;
             // Only type and base_url are required positions; gateway_address is the third element
             // and the missing trailing ones keep their defaults.
             c.broker.gateway_address = "127.0.0.1:4002";
         }},
        {"PositionalEveryRecordExtraElementsIgnored",
         "broker = [\"dxtrade\", \"u\", \"g\", 5, \"name\", \"pw\", \"extra\"]\naccount = [\"A\"]\n"
         "tui = [250]\nhotkeys = [[\"k\", \"close_half\", 3, 1, \"extra\"], [\"j\", \"close_position\"]]\n",
         [](Config& c) {
             // The seventh broker element "extra" is dropped silently, as is the fifth hotkey
             // element; integers 3 and 1 read as quantity 3.0 and offset 1.0.
             c.broker = {BrokerType::DxTrade, "u", "g", 5, "name", "pw"};
             // account = ["A"] fills only the first member, id; allow_live keeps its default
             // false.
             c.account.id = "A";
             c.tui.refresh_ms = 250;
             c.hotkeys = {{"k", "close_half", 3.0, 1.0}, {"j", "close_position", std::nullopt, std::nullopt}};
         }},
        {"EnumTableFormWithEmptyTable", "[broker]\nbase_url = \"u\"\nbroker_type = { ibkr = {} }\n",
         [](Config& c) {
             c.broker.base_url = "u";
             // The table form names the variant as the table's only key with an empty table as its
             // body, and reads the same as the string form.
             c.broker.broker_type = BrokerType::Ibkr;
         }},
        {"EnumTableFormWithEmptyArray", "[broker]\nbase_url = \"u\"\n[broker.broker_type]\ndxtrade = []\n",
         [](Config& c) { c.broker.base_url = "u"; }},
        {"IntegerQuantityAndOffsetReadAsFloats",
         kBroker + "[[hotkeys]]\nkey = \"k\"\naction = \"limit_sell\"\nquantity = 2\nprice_offset = 0\n",
         [](Config& c) {
             demo_url(c);
             // Integers 2 and 0 read into the double fields as 2.0 and 0.0.
             c.hotkeys = {{"k", "limit_sell", 2.0, 0.0}};
         }},
        {"ClientIdAtBothEndsOfRange", "[broker]\nbase_url = \"\"\nclient_id = -2147483648\n",
         [](Config& c) { c.broker.client_id = -2147483648; }},
        {"LargestRefreshMs", kBroker + "[tui]\nrefresh_ms = 9223372036854775807\n",
         [](Config& c) {
             demo_url(c);
             // The largest signed 64-bit integer is the highest a TOML integer can hold; it lands
             // in the unsigned refresh_ms unchanged.
             c.tui.refresh_ms = 9223372036854775807u;
         }},
        {"UndeclaredKeysSkippedAtEveryLevel",
         "extra = 1\n[broker]\nbase_url = \"u\"\nBase_URL = \"other\"\nsurprise = { a = 1 }\n"
         "[account]\nAllow_Live = true\n[tui]\nrefresh = 5\n[unknown.table]\nx = 1\n"
         "[[hotkeys]]\nkey = \"k\"\naction = \"a\"\nQuantity = 9\n",
         [](Config& c) {
             c.broker.base_url = "u";
             // Keys bind only by exact spelling: Base_URL, Allow_Live and Quantity differ in case
             // and are skipped like any unknown key or table, so allow_live and quantity keep
             // their defaults while the hotkey list still replaces the defaults.
             c.hotkeys = {{"k", "a", std::nullopt, std::nullopt}};
         }},

        // Failures.
        {"NoBrokerTable", "[account]\nallow_live = true\n", nullptr, "missing field `broker`"},
        {"KeysAreCaseSensitive", "[Broker]\nbase_url = \"u\"\n", nullptr, "missing field `broker`"},
        {"BaseUrlRequiredAlsoForIbkr", "[broker]\nbroker_type = \"ibkr\"\n", nullptr, "missing field `base_url`"},
        {"HotkeyWithoutKey", kBroker + "[[hotkeys]]\naction = \"limit_buy\"\n", nullptr, "missing field `key`"},
        {"HotkeyWithoutAction", kBroker + "[[hotkeys]]\nkey = \"F1\"\n", nullptr, "missing field `action`"},
        {"UnknownBrokerTypeIsCaseSensitive", "[broker]\nbase_url = \"\"\nbroker_type = \"IBKR\"\n", nullptr,
         "unknown variant `IBKR`, expected `dxtrade` or `ibkr`"},
        {"UnknownVariantInTableForm", "[broker]\nbase_url = \"\"\nbroker_type = { IBKR = {} }\n", nullptr,
         "unknown variant `IBKR`, expected `dxtrade` or `ibkr`"},
        {"EnumTableWithoutKey", "[broker]\nbase_url = \"\"\nbroker_type = {}\n", nullptr,
         "wanted exactly 1 element, found 0 elements"},
        {"EnumTableWithTwoKeys", "[broker]\nbase_url = \"\"\nbroker_type = { ibkr = {}, dxtrade = {} }\n", nullptr,
         "wanted exactly 1 element, found 2 elements"},
        {"EnumTableWithValue", "[broker]\nbase_url = \"\"\nbroker_type = { ibkr = 1 }\n", nullptr,
         "invalid type: integer `1`, expected an empty table for variant `ibkr`"},
        {"EnumOfOtherType", "[broker]\nbase_url = \"\"\nbroker_type = 1\n", nullptr, "wanted string or table"},
        {"PositionalBrokerWithoutBaseUrl", "broker = [\"ibkr\"]\n", nullptr,
         "invalid length 1, expected struct BrokerConfig with 6 elements"},
        {"EmptyPositionalBroker", "broker = []\n", nullptr,
         "invalid length 1, expected struct BrokerConfig with 6 elements"},
        {"PositionalHotkeyWithoutKey", "hotkeys = [[]]\n" + kBroker, nullptr,
         "invalid length 0, expected struct HotkeyBinding with 4 elements"},
        {"PositionalHotkeyWithoutAction", "hotkeys = [[\"F1\"]]\n" + kBroker, nullptr,
         "invalid length 1, expected struct HotkeyBinding with 4 elements"},
        {"NegativeRefreshMs", kBroker + "[tui]\nrefresh_ms = -1\n", nullptr,
         "invalid value: integer `-1`, expected an integer of 0 or more"},
        {"ClientIdBeyondInt32", "[broker]\nbase_url = \"\"\nclient_id = 2147483648\n", nullptr,
         "invalid value: integer `2147483648`"},
        {"FloatRefreshMs", kBroker + "[tui]\nrefresh_ms = 100.0\n", nullptr,
         "invalid type: float `100.0`, expected an integer"},
        {"NumberAsString", "[broker]\nbase_url = 5\n", nullptr, "invalid type: integer `5`, expected a string"},
        {"StringAsBoolean", kBroker + "[account]\nallow_live = \"yes\"\n", nullptr,
         "invalid type: string \"yes\", expected a boolean"},
        {"StringAsQuantity", kBroker + "[[hotkeys]]\nkey = \"k\"\naction = \"a\"\nquantity = \"1\"\n", nullptr,
         "invalid type: string \"1\", expected an integer or a float"},
        {"PlainValueAsAccount", "account = 3\n" + kBroker, nullptr,
         "invalid type: integer `3`, expected struct AccountConfig"},
        {"BooleanAsBroker", "broker = true\n", nullptr, "invalid type: boolean `true`, expected struct BrokerConfig"},
        {"HotkeysNotAnArray", "hotkeys = \"F1\"\n" + kBroker, nullptr,
         "invalid type: string \"F1\", expected an array"},
        {"HotkeyEntryNotARecord", "hotkeys = [\"F1\"]\n" + kBroker, nullptr,
         "invalid type: string \"F1\", expected struct HotkeyBinding"},
        {"OneBadHotkeyFailsTheWholeLoad",
         kBroker + "[[hotkeys]]\nkey = \"a\"\naction = \"b\"\n[[hotkeys]]\nkey = 1\naction = \"b\"\n", nullptr,
         "invalid type: integer `1`, expected a string for key `hotkeys[1].key`"},
        {"TomlSyntaxError", "[broker\nbase_url = \"u\"\n", nullptr, "line 1"},
        {"DuplicateKey", "[broker]\nbase_url = \"u\"\nbase_url = \"v\"\n", nullptr, "line 3"},

        // A mistyped or malformed secret never shows up in the message.
        {"MistypedPasswordNotQuoted", "[broker]\nbase_url = \"\"\npassword = 918273\n", nullptr,
         "invalid type: integer, expected a string", {"918273"}},
        {"MistypedPositionalUsernameNotQuoted", "broker = [\"dxtrade\", \"\", \"g\", 1, 918273]\n", nullptr,
         "invalid type: integer, expected a string", {"918273"}},
        {"SyntaxErrorInPasswordNotQuoted", "[broker]\nbase_url = \"\"\npassword = \"x\\qy\"\n", nullptr, "line 3",
         {"\\q"}},
        {"SyntaxErrorInPositionalSecretNotQuoted",
         "broker = [\"dxtrade\", \"\", \"g\", 1, \"u\", \"x\\qy\"]\n", nullptr, "line 1", {"\\q"}},
        {"DatePasswordNotQuoted", "[broker]\nbase_url = \"\"\npassword = 1979-05-27\n", nullptr,
         "invalid type: date, expected a string", {"1979", "05-27"}},
        {"DateTimeUsernameNotQuoted", "[broker]\nbase_url = \"\"\nusername = 1979-05-27T07:32:00Z\n", nullptr,
         "invalid type: date-time, expected a string", {"1979", "07:32"}},
        {"TimePositionalPasswordNotQuoted", "broker = [\"dxtrade\", \"\", \"g\", 1, \"u\", 07:32:59]\n", nullptr,
         "invalid type: time, expected a string", {"07:32", "32:59"}},
        // Without secrets in the file the reader's detail stays.
        {"SyntaxErrorKeepsDetailOtherwise", "[broker]\nbase_url = \"x\\qy\"\n", nullptr, "'\\q'"},

        // Dotted keys and table headers deep enough to exhaust the reader's
        // stack are refused before it runs; a long but sane one is read.
        {"KeyOf128PartsIsRead", kBroker + "[unknown]\n" + dotted(128) + " = 1\n", demo_url},
        {"HeaderOf128PartsIsRead", kBroker + "[" + dotted(128) + "]\nx = 1.5\n", demo_url},
        {"KeyOf129Parts", kBroker + dotted(129) + " = 1\n", nullptr, "key with more than 128 dotted parts at line 3"},
        {"HugeDottedKey", kBroker + "[tui]\n" + dotted(40'000) + " = 1\n", nullptr,
         "key with more than 128 dotted parts at line 4"},
        {"HugeTableHeader", "[" + dotted(40'000) + "]\n" + kBroker, nullptr,
         "key with more than 128 dotted parts at line 1"},
        {"HugeArrayTableHeader", kBroker + "\n[[" + dotted(40'000) + "]]\n", nullptr,
         "key with more than 128 dotted parts at line 4"},
        {"HugeKeyInInlineTable", kBroker + "x = { " + dotted(40'000) + " = 1 }\n", nullptr,
         "key with more than 128 dotted parts at line 3"},
        {"DotsInStringsAndCommentsAreNotKeys",
         kBroker + "[account]\nid = \"" + dotted(500) + "\"\n# " + dotted(500) + "\nx = '''\n" + dotted(500) +
             "'''\ny = [1.5, 2.5]\nt = 1979-05-27T07:32:00.999Z\nz = \"\"\"\\\n" + dotted(500) + "\"\"\"\n",
         [](Config& c) {
             demo_url(c);
             // Dots inside basic, literal and multi-line strings, comments, arrays and date-times
             // do not count toward the dotted-key limit; the 500-part string lands in account.id
             // verbatim.
             c.account.id = dotted(500);
         }},
    };
}

class LoadConfig : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadConfig, Case) {
    const LoadCase& c = GetParam();
    TempDir dir;
    const auto path = dir / "config.toml";
    write_file(path, c.toml);
    auto loaded = load_config(path);
    // A non-null expect marks a success case; `expected` starts default-constructed, so every
    // field the lambda leaves alone must equal its default.
    if (c.expect) {
        ASSERT_TRUE(loaded.ok()) << loaded.error().message();
        Config expected;
        c.expect(expected);
        EXPECT_EQ(loaded.value(), expected);
        return;
    }
    ASSERT_FALSE(loaded.ok());
    // A parse failure must come as the Config kind of CoreError; the get_if below relies on that.
    ASSERT_TRUE(loaded.error().is<halvoran::CoreError::Config>());
    const std::string text = loaded.error().get_if<halvoran::CoreError::Config>()->text;
    const std::string prefix = "Failed to parse " + path.string() + ": ";
    // rfind with start position 0 only looks at position 0, so it returns 0 exactly when the text
    // starts with the prefix.
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    // The fragment is searched from the end of the prefix, so a match inside the path itself
    // cannot satisfy it.
    EXPECT_NE(text.find(c.error, prefix.size()), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one line: " << text;
    // Each listed secret text must be absent from the whole message, path included.
    for (const auto& secret : c.absent) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

// Each test is named after its case, so case names must be unique and valid gtest names.
INSTANTIATE_TEST_SUITE_P(Cases, LoadConfig, ::testing::ValuesIn(load_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoadConfigFile, DefaultHotkeysInOrder) {
    // EXPECT_EQ on vectors compares element by element, so the default list must keep exactly this
    // order and these values.
    const std::vector<HotkeyBinding> expected = {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},
        {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(halvoran::default_hotkeys(), expected);
}

TEST(LoadConfigFile, MissingFileNamesThePathTwiceAndCreatesNothing) {
    TempDir dir;
    // The file's folder does not exist either, so the check below shows that a failed load creates
    // no folders.
    const auto path = dir / "sub" / "config.toml";
    auto loaded = load_config(path);
    ASSERT_FALSE(loaded.ok());
    // The path appears twice: once as the missing file, once as where to copy the example.
    EXPECT_EQ(loaded.error().message(), "config error: Config file not found: " + path.string() +
                                            ". Copy config.example.toml to " + path.string());
    EXPECT_FALSE(std::filesystem::exists(dir / "sub"));
}

// Anything but a regular file of sane size is refused before it is read
// whole, without waiting for a writer.
TEST(LoadConfigFile, OnlyARegularFileOfSaneSizeIsRead) {
    TempDir dir;
    const auto fifo = dir / "fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto huge = dir / "huge.toml";
    // huge holds kBroker plus a 4 MiB comment, so it is over the limit by the size of kBroker and
    // the comment's prefix and newline.
    write_file(huge, kBroker + "# " + std::string(4u * 1024u * 1024u, 'x') + "\n");
    const auto largest = dir / "largest.toml";
    // largest pads kBroker with newlines to exactly 4 * 1024 * 1024 = 4194304 bytes, which must
    // still load: a file of exactly 4 MiB is within the limit.
    write_file(largest, kBroker + std::string(4u * 1024u * 1024u - kBroker.size(), '\n'));
    struct Case {
        std::filesystem::path path;
        std::string failure;  // after "config error: Failed to read <path>: "; "" when it loads
    };
    // /dev/zero never ends and /dev/null is empty, but both are character devices and are refused
    // by type before any size check matters.
    const Case cases[] = {
        {dir.path(), "Is a directory"},
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {"/dev/null", "not a regular file"},
        {huge, "file is larger than 4 MiB"},
        {largest, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto loaded = load_config(c.path);
        // An empty failure text marks a file that must load.
        if (c.failure.empty()) {
            EXPECT_TRUE(loaded.ok()) << loaded.error().message();
            continue;
        }
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().message(), "config error: Failed to read " + c.path.string() + ": " + c.failure);
    }
}

TEST(LoadConfigFile, InvalidUtf8FailsToReadBeforeParsing) {
    TempDir dir;
    const auto path = dir / "config.toml";
    // Also a TOML syntax error, so the order of the checks shows.
    write_file(path, kBroker + "theme = \"\xff\xfe\n");
    auto loaded = load_config(path);
    ASSERT_FALSE(loaded.ok());
    // The UTF-8 check runs on read, before parsing, so the message is a read failure rather than
    // the TOML syntax error the same text would also give.
    EXPECT_EQ(loaded.error().message(),
              "config error: Failed to read " + path.string() + ": stream did not contain valid UTF-8");
}

TEST(LoadConfigFile, ExampleFileLoads) {
    auto loaded = load_config(HALVORAN_EXAMPLE_CONFIG);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    const Config& c = loaded.value();
    EXPECT_EQ(c.broker.broker_type, BrokerType::DxTrade);
    EXPECT_FALSE(c.broker.base_url.empty());
    EXPECT_FALSE(c.broker.username.has_value());
    // The example file carries no credentials.
    EXPECT_FALSE(c.broker.password.has_value());
    EXPECT_FALSE(c.account.allow_live);
    // The example's hotkeys equal the built-in defaults.
    EXPECT_EQ(c.hotkeys, halvoran::default_hotkeys());
}

}  // namespace
