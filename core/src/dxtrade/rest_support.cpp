/*
 * Builds the plain HTTP pieces of the connect. A cookie jar is filled from Set-Cookie headers and
 * read back as one Cookie header, and browser-like header sets are built for the landing page,
 * login, account switch and other requests. It also makes random UUIDs and a request number
 * derived from them, and routes REST debug lines. Header builders read the jar when called, so
 * cookies stored later need freshly built headers. Debug lines go to a process-wide atomic sink
 * and fall back to stderr while none is set.
 */
#include "dxtrade/rest_support.hpp"

#include <atomic>
#include <random>

#include "halvoran/debug.hpp"
#include "halvoran/text.hpp"

namespace halvoran::dxtrade {

namespace {

// Only spaces and tabs are trimmed.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// ASCII-only case folding: adding 32 maps A-Z to a-z, and bytes outside A-Z must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
    }
    return true;
}

HttpHeader h(std::string_view name, std::string_view value) { return {std::string(name), std::string(value)}; }

// Null means lines go to stderr.
std::atomic<RestLineSink> g_sink{nullptr};

}  // namespace

// Only the name=value before the first ';' is kept, so attributes such as Path are dropped.
// Headers without '=' are skipped, and a later cookie of the same name overwrites an earlier one.
// Example: "sid = abc; Path=/" stores sid=abc.
void store_set_cookies(CookieJar& jar, const HttpHeaders& headers) {
    for (const auto& header : headers) {
        if (!iequals(header.name, "set-cookie")) continue;
        std::string_view pair(header.value);
        pair = pair.substr(0, pair.find(';'));
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        jar[std::string(trim(pair.substr(0, eq)))] = std::string(trim(pair.substr(eq + 1)));
    }
}

// Redirect headers go first, so the final response wins when both set the same name.
void store_set_cookies(CookieJar& jar, const HttpResponse& response) {
    store_set_cookies(jar, response.redirect_headers);
    store_set_cookies(jar, response.headers);
}

// Pairs follow the jar's iteration order; an empty jar gives an empty string.
std::string cookie_header(const CookieJar& jar) {
    std::string out;
    for (const auto& [name, value] : jar) {
        if (!out.empty()) out += "; ";
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

// An empty token or tracking id still yields a header with an empty value. login_headers and
// switch_account_headers erase those headers afterwards.
HttpHeaders common_headers(std::string_view base_url, std::string_view csrf_token,
                           std::string_view tracking_id, const CookieJar& jar) {
    return {
        h("Content-Type", kJsonContentType),
        h("Accept", "*/*"),
        h("Accept-Language", "en-US,en;q=0.9"),
        h("Accept-Encoding", "gzip, deflate, br, zstd"),
        h("X-Requested-With", "XMLHttpRequest"),
        h("X-CSRF-Token", csrf_token),
        h("X-Atmosphere-tracking-id", tracking_id),
        h("Sec-CH-UA", kBrandList),
        h("Sec-CH-UA-Mobile", "?0"),
        h("Sec-CH-UA-Platform", kPlatform),
        h("Sec-Fetch-Dest", "empty"),
        h("Sec-Fetch-Mode", "cors"),
        h("Sec-Fetch-Site", "same-origin"),
        h("Origin", base_url),
        h("Referer", std::string(base_url) + "/"),
        h("Cookie", cookie_header(jar)),
    };
}

HttpHeaders landing_page_headers() {
    return {
        h("Accept",
          "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"),
        h("Accept-Language", "en-US,en;q=0.9"),
        h("Accept-Encoding", "gzip, deflate, br, zstd"),
        h("Sec-CH-UA", kBrandList),
        h("Sec-CH-UA-Mobile", "?0"),
        h("Sec-CH-UA-Platform", kPlatform),
        h("Sec-Fetch-Dest", "document"),
        h("Sec-Fetch-Mode", "navigate"),
        h("Sec-Fetch-Site", "none"),
        h("Sec-Fetch-User", "?1"),
        h("Upgrade-Insecure-Requests", "1"),
    };
}

HttpHeaders login_headers(std::string_view base_url, const CookieJar& jar) {
    HttpHeaders out = common_headers(base_url, "", "", jar);
    // The login page script sends neither the token nor a tracking id.
    std::erase_if(out, [](const HttpHeader& e) {
        return e.name == "X-CSRF-Token" || e.name == "X-Atmosphere-tracking-id";
    });
    return out;
}

HttpHeaders switch_account_headers(std::string_view base_url, std::string_view csrf_token,
                                   const CookieJar& jar) {
    HttpHeaders out = common_headers(base_url, csrf_token, "", jar);
    // Keeps the CSRF token but drops the tracking id.
    std::erase_if(out, [](const HttpHeader& e) { return e.name == "X-Atmosphere-tracking-id"; });
    return out;
}

// Only letters, digits and "-._~" pass unchanged. Every other byte becomes %XX in uppercase hex,
// so a multi-byte UTF-8 character yields several triples. Example: "a b" becomes "a%20b".
std::string percent_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::array<std::uint8_t, 16> random_uuid() {
    // Seeded once per thread from the system's entropy; ids need no secrecy.
    thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    std::array<std::uint8_t, 16> bytes{};
    // Two 64-bit draws fill the 16 bytes, each word stored lowest byte first.
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const std::uint64_t word = engine();
        for (std::size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    // Sets the version nibble to 4 and the variant bits to binary 10, as a random RFC 4122 UUID
    // requires.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return bytes;
}

// The result is always in 1000..9999. rest stays below 9000, so rest * 256 + 255 cannot overflow
// unsigned.
int request_number(const std::array<std::uint8_t, 16>& uuid) {
    // Horner's rule modulo 9000 equals the 128-bit number modulo 9000.
    unsigned rest = 0;
    for (const std::uint8_t b : uuid) rest = (rest * 256u + b) % 9000u;
    return 1000 + static_cast<int>(rest);
}

// Lowercase hex in 8-4-4-4-12 groups, 36 characters in all.
std::string uuid_text(const std::array<std::uint8_t, 16>& uuid) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[uuid[i] >> 4]);
        out.push_back(kHex[uuid[i] & 0xF]);
    }
    return out;
}

// Debug lines are made only when the Rest module is enabled and something reads the lines.
bool rest_debug_enabled() { return debug_enabled(DebugModule::Rest) && rest_lines_read(); }

bool rest_lines_read() { return g_sink.load(std::memory_order_acquire) != nullptr || stderr_lines_read(); }

// Returns the previous sink so the caller can restore it; passing null sends lines back to stderr.
RestLineSink set_rest_line_sink(RestLineSink sink) noexcept {
    return g_sink.exchange(sink, std::memory_order_acq_rel);
}

void rest_line(std::string_view line) {
    // The sink is loaded once per line, so a concurrent swap affects only later lines.
    const RestLineSink sink = g_sink.load(std::memory_order_acquire);
    (sink ? sink : write_stderr_line)(line);
}

// "None" when empty, otherwise the quoted text inside "Some(...)".
std::string some_text(const std::optional<std::string>& value) {
    return value ? "Some(" + quote_text(*value) + ")" : "None";
}

}  // namespace halvoran::dxtrade
