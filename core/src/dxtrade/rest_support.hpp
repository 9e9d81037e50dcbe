#pragma once

// What the login, the account switch and every REST call share: the cookie
// jar, the browser-like header sets, query encoding, request ids and the
// diagnostic lines of the REST half.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dxtrade/http_agent.hpp"

namespace halvoran::dxtrade {

// Our own jar: one value per exact name, no attributes, nothing expires.
using CookieJar = std::unordered_map<std::string, std::string>;

// Takes every "set-cookie" header (any letter case), in order.
void store_set_cookies(CookieJar& jar, const HttpHeaders& headers);
// The final answer's cookies after those of the redirects on the way.
void store_set_cookies(CookieJar& jar, const HttpResponse& response);
// "a=1; b=2", in the jar's order; "" for an empty jar.
std::string cookie_header(const CookieJar& jar);

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36";
inline constexpr std::string_view kBrandList =
    "\"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\"";
inline constexpr std::string_view kPlatform = "\"Linux\"";
inline constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";

// The sixteen headers of every REST call after the login.
HttpHeaders common_headers(std::string_view base_url, std::string_view csrf_token,
                           std::string_view tracking_id, const CookieJar& jar);
HttpHeaders landing_page_headers();
HttpHeaders login_headers(std::string_view base_url, const CookieJar& jar);
// The common headers without the tracking id.
HttpHeaders switch_account_headers(std::string_view base_url, std::string_view csrf_token,
                                   const CookieJar& jar);

// A query value: every byte but letters, digits and "-._~" as "%XX".
std::string percent_encode(std::string_view value);

// 16 random bytes of a version-4 UUID.
std::array<std::uint8_t, 16> random_uuid();
// The bytes as one big-endian number, n = 1000 + number mod 9000.
int request_number(const std::array<std::uint8_t, 16>& uuid);
// The 36-character lower-case form.
std::string uuid_text(const std::array<std::uint8_t, 16>& uuid);

// The debug switch, and someone to read the lines (rest_lines_read).
bool rest_debug_enabled();

// Receives each diagnostic line of the REST half and the connect ("[order]",
// "[auth]", "[connect]", ...) without its line feed. The default writes the
// line to standard error.
using RestLineSink = void (*)(std::string_view line);
// nullptr restores standard error; returns the previous sink.
RestLineSink set_rest_line_sink(RestLineSink sink) noexcept;
void rest_line(std::string_view line);
// Whether a line written now reaches anyone: a sink is set, or standard
// error is read. Lines nobody reads need not be built.
bool rest_lines_read();
// Some("text") with the text quoted and escaped, or None.
std::string some_text(const std::optional<std::string>& value);

}  // namespace halvoran::dxtrade
