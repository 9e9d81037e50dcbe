/*
 * Loads the TOML configuration into a Config. The file is read with a size cap and a UTF-8 check,
 * and keys with too many dotted parts are refused before toml++ parses the text. read_config then
 * maps each table onto a record through constant Field tables, and a broken rule is thrown as
 * RuleError carrying the key path and source position. load_config turns that, a parse error or
 * any other std::exception into a CoreError::config result. In a parse error, quoted fragments are
 * withheld when the file may hold a secret.
 */
#include "halvoran/config.hpp"

#include "halvoran/text.hpp"
#include "toml_text.hpp"

#include <toml++/toml.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace halvoran {

namespace {

// A broken reading rule; caught in load_config, never leaves this file.
struct RuleError {
    std::string text;
};

std::string location(const toml::node& node) {
    const auto& begin = node.source().begin;
    if (begin.line == 0) return {};
    return " at line " + std::to_string(begin.line) + ", column " + std::to_string(begin.column);
}

[[noreturn]] void fail_value(const std::string& rule, const std::string& key, const toml::node& node) {
    throw RuleError{rule + " for key `" + key + "`" + location(node)};
}

// An empty table name marks a top-level field, and a null node means there is no position to
// report.
[[noreturn]] void fail_missing(std::string_view field, const std::string& table, const toml::node* node) {
    std::string text = "missing field `" + std::string(field) + "`";
    if (!table.empty()) text += " in `" + table + "`";
    if (node != nullptr) text += location(*node);
    throw RuleError{std::move(text)};
}

// The value found, for "invalid type" messages. Secret values are named by
// their type alone, so a mistyped password never reaches an error text.
std::string describe(const toml::node& node, bool secret) {
    switch (node.type()) {
        case toml::node_type::string:
            if (secret) return "string";
            return "string \"" + escape_controls(node.as_string()->get()) + "\"";
        case toml::node_type::integer:
            if (secret) return "integer";
            return "integer `" + std::to_string(node.as_integer()->get()) + "`";
        case toml::node_type::floating_point:
            if (secret) return "float";
            return "float `" + toml_text::float_text(node.as_floating_point()->get()) + "`";
        case toml::node_type::boolean:
            if (secret) return "boolean";
            return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
        case toml::node_type::table: return "table";
        case toml::node_type::array: return "array";
        // Dates, times and date-times fall through to stream output below.
        default: break;
    }
    std::ostringstream text;
    if (const auto* d = node.as_date()) {
        text << "date";
        if (!secret) text << " `" << *d << "`";
    } else if (const auto* t = node.as_time()) {
        text << "time";
        if (!secret) text << " `" << *t << "`";
    } else if (const auto* dt = node.as_date_time()) {
        text << "date-time";
        if (!secret) text << " `" << *dt << "`";
    } else {
        text << "value";
    }
    return text.str();
}

[[noreturn]] void fail_type(const toml::node& node, std::string_view expected, const std::string& key,
                            bool secret = false) {
    fail_value("invalid type: " + describe(node, secret) + ", expected " + std::string(expected), key, node);
}

// Each read_* returns the value or throws through fail_type, which never returns, so no return
// follows it.
std::string read_string(const toml::node& node, const std::string& key, bool secret = false) {
    if (const auto* s = node.as_string()) return s->get();
    fail_type(node, "a string", key, secret);
}

bool read_bool(const toml::node& node, const std::string& key) {
    if (const auto* b = node.as_boolean()) return b->get();
    fail_type(node, "a boolean", key);
}

std::int64_t read_integer(const toml::node& node, const std::string& key) {
    if (const auto* i = node.as_integer()) return i->get();
    fail_type(node, "an integer", key);
}

double read_number(const toml::node& node, const std::string& key) {
    // An integer is accepted where a number is wanted, so `quantity = 2` reads as 2.0.
    if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
    if (const auto* f = node.as_floating_point()) return f->get();
    fail_type(node, "an integer or a float", key);
}

std::uint64_t read_refresh_ms(const toml::node& node, const std::string& key) {
    const std::int64_t value = read_integer(node, key);
    // refresh_ms is unsigned, so a negative value is refused here rather than wrapped by the cast.
    if (value < 0) {
        fail_value("invalid value: integer `" + std::to_string(value) + "`, expected an integer of 0 or more", key,
                   node);
    }
    return static_cast<std::uint64_t>(value);
}

std::int32_t read_client_id(const toml::node& node, const std::string& key) {
    const std::int64_t value = read_integer(node, key);
    // The range is checked before narrowing, so 3000000000 is refused instead of wrapping to a
    // negative id.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        fail_value("invalid value: integer `" + std::to_string(value) +
                       "`, expected an integer from -2147483648 to 2147483647",
                   key, node);
    }
    return static_cast<std::int32_t>(value);
}

BrokerType broker_type_variant(std::string_view name, const toml::node& node, const std::string& key) {
    if (auto type = broker_type_from_text(name)) return *type;
    fail_value("unknown variant `" + escape_controls(name) + "`, expected `dxtrade` or `ibkr`", key, node);
}

// The string form, or the table form {dxtrade = {}} / {ibkr = []}.
BrokerType read_broker_type(const toml::node& node, const std::string& key) {
    // Either `broker_type = "ibkr"` or `broker_type = { ibkr = [] }` is accepted. The table must
    // have exactly one key naming the variant, with an empty table or an empty array as its value.
    if (const auto* s = node.as_string()) return broker_type_variant(s->get(), node, key);
    const auto* table = node.as_table();
    if (table == nullptr) fail_value("wanted string or table", key, node);
    if (table->size() != 1) {
        fail_value("wanted exactly 1 element, found " + std::to_string(table->size()) + " elements", key, node);
    }
    // The iterator owns the key-value proxy, so it must outlive the references.
    const auto first = table->begin();
    const auto& name = first->first;
    const toml::node& value = first->second;
    const BrokerType type = broker_type_variant(name.str(), node, key);
    const bool empty_table = value.is_table() && value.as_table()->empty();
    const bool empty_array = value.is_array() && value.as_array()->empty();
    if (!empty_table && !empty_array) {
        fail_type(value, "an empty table for variant `" + std::string(name.str()) + "`", key);
    }
    return type;
}

// name is the table key, and the entry's place in its array is the position used by the array
// form. read receives the full key path for its error messages.
template <class R>
struct Field {
    const char* name;
    bool required;
    void (*read)(R& record, const toml::node& value, const std::string& key);
};

std::string child_key(const std::string& parent, std::string_view name) {
    // Example: "broker" and "base_url" give "broker.base_url"; an empty parent gives the bare
    // name.
    return parent.empty() ? std::string(name) : parent + "." + std::string(name);
}

// A record from a table (keys by name, undeclared keys skipped) or from an
// array (values in declaration order, missing trailing values defaulted).
template <class R, std::size_t N>
R read_record(const toml::node& node, const std::string& key, std::string_view struct_name,
              const std::array<Field<R>, N>& fields) {
    // Fields absent from the file keep the record's default values.
    R record{};
    if (const auto* table = node.as_table()) {
        for (const auto& field : fields) {
            if (const toml::node* value = table->get(field.name)) {
                field.read(record, *value, child_key(key, field.name));
            } else if (field.required) {
                fail_missing(field.name, key, &node);
            }
        }
        return record;
    }
    if (const auto* array = node.as_array()) {
        // Elements past N are never read. A required element missing at index i gives, for
        // example, `["Alt+1"]` as a hotkey: "invalid length 1, expected struct HotkeyBinding with
        // 4 elements".
        for (std::size_t i = 0; i < N; ++i) {
            if (i < array->size()) {
                fields[i].read(record, *array->get(i), key + "[" + std::to_string(i) + "]");
            } else if (fields[i].required) {
                fail_value("invalid length " + std::to_string(i) + ", expected " + std::string(struct_name) +
                               " with " + std::to_string(N) + " elements",
                           key, node);
            }
        }
        return record;
    }
    // Neither a table nor an array, so the error names the expected struct.
    fail_type(node, struct_name, key);
}

// base_url is the only required broker field. The user name and password are read as secrets, so a
// mistyped one is named only by its type.
const std::array<Field<BrokerConfig>, 6> kBrokerFields{{
    {"broker_type", false,
     [](BrokerConfig& r, const toml::node& v, const std::string& k) { r.broker_type = read_broker_type(v, k); }},
    {"base_url", true,
     [](BrokerConfig& r, const toml::node& v, const std::string& k) { r.base_url = read_string(v, k); }},
    {"gateway_address", false,
     [](BrokerConfig& r, const toml::node& v, const std::string& k) { r.gateway_address = read_string(v, k); }},
    {"client_id", false,
     [](BrokerConfig& r, const toml::node& v, const std::string& k) { r.client_id = read_client_id(v, k); }},
    {"username", false,
     [](BrokerConfig& r, const toml::node& v, const std::string& k) { r.username = read_string(v, k, true); }},
    {"password", false,
     [](BrokerConfig& r, const toml::node& v, const std::string& k) { r.password = read_string(v, k, true); }},
}};

const std::array<Field<AccountConfig>, 2> kAccountFields{{
    {"id", false, [](AccountConfig& r, const toml::node& v, const std::string& k) { r.id = read_string(v, k); }},
    {"allow_live", false,
     [](AccountConfig& r, const toml::node& v, const std::string& k) { r.allow_live = read_bool(v, k); }},
}};

const std::array<Field<TuiConfig>, 2> kTuiFields{{
    {"refresh_ms", false,
     [](TuiConfig& r, const toml::node& v, const std::string& k) { r.refresh_ms = read_refresh_ms(v, k); }},
    {"debug_log", false,
     [](TuiConfig& r, const toml::node& v, const std::string& k) { r.debug_log = read_string(v, k); }},
}};

// key and action are required; quantity and price_offset stay empty when left out.
const std::array<Field<HotkeyBinding>, 4> kHotkeyFields{{
    {"key", true, [](HotkeyBinding& r, const toml::node& v, const std::string& k) { r.key = read_string(v, k); }},
    {"action", true,
     [](HotkeyBinding& r, const toml::node& v, const std::string& k) { r.action = read_string(v, k); }},
    {"quantity", false,
     [](HotkeyBinding& r, const toml::node& v, const std::string& k) { r.quantity = read_number(v, k); }},
    {"price_offset", false,
     [](HotkeyBinding& r, const toml::node& v, const std::string& k) { r.price_offset = read_number(v, k); }},
}};

Config read_config(const toml::table& root) {
    Config config;
    const toml::node* broker = root.get("broker");
    // broker is the only required top-level table; account, tui and theme keep Config's values
    // when absent.
    if (broker == nullptr) fail_missing("broker", {}, nullptr);
    config.broker = read_record(*broker, "broker", "struct BrokerConfig", kBrokerFields);
    if (const toml::node* account = root.get("account")) {
        config.account = read_record(*account, "account", "struct AccountConfig", kAccountFields);
    }
    if (const toml::node* tui = root.get("tui")) {
        config.tui = read_record(*tui, "tui", "struct TuiConfig", kTuiFields);
    }
    if (const toml::node* hotkeys = root.get("hotkeys")) {
        const auto* array = hotkeys->as_array();
        if (array == nullptr) fail_type(*hotkeys, "an array", "hotkeys");
        // A hotkeys array in the file replaces whatever Config started with, so `hotkeys = []`
        // yields no bindings.
        config.hotkeys.clear();
        for (std::size_t i = 0; i < array->size(); ++i) {
            config.hotkeys.push_back(read_record(*array->get(i), "hotkeys[" + std::to_string(i) + "]",
                                                 "struct HotkeyBinding", kHotkeyFields));
        }
    }
    if (const toml::node* theme = root.get("theme")) config.theme = read_string(*theme, "theme");
    return config;
}

// Whether the file may hold a user name or password: by key, or positionally
// in a `broker = [...]` array.
bool may_hold_secrets(std::string_view text) {
    // This is a plain substring search, so the word anywhere, even in a comment or a value,
    // counts; it leans toward withholding.
    if (text.find("username") != std::string_view::npos || text.find("password") != std::string_view::npos) {
        return true;
    }
    // Matches "broker", optional spaces or tabs, '=', optional spaces or tabs, then '['. `broker =
    // [` counts; the header `[broker]` does not, since ']' follows the name.
    for (auto at = text.find("broker"); at != std::string_view::npos; at = text.find("broker", at + 1)) {
        std::size_t i = at + 6;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= text.size() || text[i] != '=') continue;
        ++i;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i < text.size() && text[i] == '[') return true;
    }
    return false;
}

// The TOML reader quotes the characters it stumbled on, which may belong to
// a secret, so in a file that may hold one the quoted fragments are withheld.
std::string withhold_quoted(std::string_view description) {
    std::string out;
    bool quoted = false;
    // Trace: "a 'bc' d" becomes "a '…' d". The opening quote is kept, the quoted text is dropped,
    // and the closing quote gets an ellipsis before it. An unclosed quote ends the text with an
    // ellipsis.
    for (const char c : description) {
        if (c == '\'') {
            out += quoted ? "\xE2\x80\xA6'" : "'";
            quoted = !quoted;
        } else if (!quoted) {
            out += c;
        }
    }
    if (quoted) out += "\xE2\x80\xA6";
    return out;
}

// Far above any real configuration; a device such as /dev/zero never ends.
constexpr std::size_t kMaxConfigBytes = 4u * 1024u * 1024u;

// Opens the file without blocking and refuses anything but a regular file. It reads 64 KiB chunks
// up to kMaxConfigBytes, retries on EINTR, and closes the descriptor on every path.
Result<std::string> read_whole_file(const std::filesystem::path& path, const std::string& shown) {
    const auto read_error = [&](const std::string& why) {
        return CoreError::config("Failed to read " + shown + ": " + why);
    };
    const auto errno_error = [&](int err) { return read_error(std::system_category().message(err)); };
    // Without O_NONBLOCK, opening a FIFO waits for a writer for ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno_error(errno);
    struct stat st {};
    // The type is checked on the opened descriptor, so the file tested is the one read.
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return errno_error(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        // A directory is reported with the system's EISDIR text; other non-regular files get a
        // plain message.
        return S_ISDIR(st.st_mode) ? errno_error(EISDIR) : read_error("not a regular file");
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return errno_error(err);
        }
        if (n == 0) break;
        // The limit is checked before appending, so text never exceeds 4 MiB; a file of exactly 4
        // MiB is accepted.
        if (text.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) {
            ::close(fd);
            return read_error("file is larger than " + std::to_string(kMaxConfigBytes / (1024u * 1024u)) + " MiB");
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // UTF-8 is checked once the whole text is read, so a multi-byte character split across chunks
    // does not matter.
    if (!is_valid_utf8(text)) return read_error("stream did not contain valid UTF-8");
    return text;
}

// The TOML reader recurses once per part of a dotted key or table header, so
// tens of thousands of parts overflow the stack; real keys have a handful.
constexpr std::size_t kMaxKeyParts = 128;

// The line of the first key with more than kMaxKeyParts parts, or 0. Counts
// the dots outside strings and comments since the last character that ends
// a key ('=', brackets, braces, ',', line feed); a float or a time value
// after the '=' holds one at most.
std::size_t overlong_key_line(std::string_view text) {
    // Trace: in "a.b.c = 1.5", the dots reach 2 before '=' resets them, and "1.5" adds one more. A
    // key with 128 dots, and so 129 parts, returns its line when the 128th dot is counted.
    std::size_t line = 1;
    std::size_t dots = 0;
    std::size_t i = 0;
    const auto starts = [&](std::string_view s) { return text.substr(i, s.size()) == s; };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            // A line feed ends any key, so the count restarts on each line.
            dots = 0;
            ++i;
        } else if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
        } else if (c == '"' || c == '\'') {
            // Quoted keys and strings may hold dots and, multi-line, line feeds.
            const bool multi = starts(c == '"' ? R"(""")" : "'''");
            // The closing sequence equals the opening one: one quote, or three for a multi-line
            // string.
            const std::string_view close = text.substr(i, multi ? 3 : 1);
            i += close.size();
            while (i < text.size() && !starts(close)) {
                // Only basic (double-quoted) strings have escapes; the character after a backslash
                // is skipped so that an escaped quote does not close the string.
                if (c == '"' && text[i] == '\\' && i + 1 < text.size()) ++i;
                if (text[i] == '\n') {
                    // i stays on the line feed, so the outer loop counts that line.
                    if (!multi) break;  // unclosed; the TOML reader says so
                    ++line;
                }
                ++i;
            }
            if (starts(close)) i += close.size();
        } else {
            if (c == '.' && ++dots >= kMaxKeyParts) return line;
            // These characters end a key, so dots before them never add to the next key.
            if (c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',') dots = 0;
            ++i;
        }
    }
    return 0;
}

}  // namespace

// Steps run in order: existence, the bounded read, the key-depth check, the TOML parse, then the
// mapping rules. The first failure is returned as a config error naming the path.
Result<Config> load_config(const std::filesystem::path& path) {
    const std::string shown = path.string();
    try {
        std::error_code ec;
        const auto status = std::filesystem::status(path, ec);
        // A failed status call, including on a dangling symbolic link, is reported as a missing
        // file along with the copy hint.
        if (ec || !std::filesystem::exists(status)) {
            return CoreError::config("Config file not found: " + shown + ". Copy config.example.toml to " + shown);
        }
        auto text = read_whole_file(path, shown);
        if (!text) return std::move(text).take_error();
        // Checked before parsing, so toml++ never recurses on a key deep enough to overflow the
        // stack.
        if (const std::size_t line = overlong_key_line(text.value()); line != 0) {
            return CoreError::config("Failed to parse " + shown + ": key with more than " +
                                     std::to_string(kMaxKeyParts) + " dotted parts at line " + std::to_string(line));
        }

        toml::table root;
        try {
            root = toml::parse(std::string_view(text.value()), std::string_view(shown));
        } catch (const toml::parse_error& e) {
            std::string where;
            if (e.source().begin.line != 0) {
                where = " at line " + std::to_string(e.source().begin.line) + ", column " +
                        std::to_string(e.source().begin.column);
            }
            const std::string raw = escape_controls(e.description());
            // Control characters are escaped first; the quoted fragments are then withheld only if
            // the file may hold a user name or password.
            const std::string description = may_hold_secrets(text.value()) ? withhold_quoted(raw) : raw;
            return CoreError::config("Failed to parse " + shown + ": " + description + where);
        }
        try {
            return read_config(root);
        } catch (const RuleError& e) {
            // RuleError comes from read_config and carries the key path and position, so it is
            // reported as a parse failure.
            return CoreError::config("Failed to parse " + shown + ": " + e.text);
        }
    } catch (const std::exception& e) {
        // Any other std::exception, such as a failed allocation, is reported as a read failure,
        // with what() made valid UTF-8.
        return CoreError::config("Failed to read " + shown + ": " + to_valid_utf8(e.what()));
    }
}

}  // namespace halvoran
