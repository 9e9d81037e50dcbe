/*
 * Builds CoreError values from I/O codes, exceptions and HTTP failures, and turns any CoreError
 * into one message line. Exception text and HTTP bodies go through to_valid_utf8 first, so the
 * stored text is valid UTF-8 whatever the source produced. message() visits the variant and puts a
 * label for each kind in front of its text.
 */
#include "halvoran/error.hpp"

#include "halvoran/text.hpp"

#include <type_traits>

namespace halvoran {

namespace {
// A body over 10 MiB is dropped from the message entirely, not cut, so the text then ends in ": "
// with nothing after it.
constexpr std::size_t kMaxHttpBody = 10u * 1024u * 1024u;

// An absent flag prints as None, which keeps "not reported" distinct from "false" in the guard
// message.
std::string paper_text(const std::optional<bool>& flag) {
    if (!flag) return "None";
    return *flag ? "Some(true)" : "Some(false)";
}
}  // namespace

CoreError CoreError::from_io(const std::error_code& code) {
    return Io{code.message(), code};
}

CoreError CoreError::from_io_message(std::string message) {
    return Io{std::move(message), {}};
}

CoreError CoreError::from_json(const std::exception& e) {
    return Json{to_valid_utf8(e.what())};
}

CoreError CoreError::from_websocket(const std::exception& e) {
    return WebSocket{to_valid_utf8(e.what())};
}

CoreError CoreError::from_http_error(HttpFailure failure) {
    // When a status is present, the message names the status and URL, for example "HTTP 404 from
    // <url>: <body>". When there is no status, the client's own text is used as it stands.
    if (failure.status) {
        std::string body;
        if (failure.body && failure.body->size() <= kMaxHttpBody) {
            body = to_valid_utf8(*failure.body);
        }
        return Http{"HTTP " + std::to_string(*failure.status) + " from " + failure.url + ": " + body};
    }
    return Http{std::move(failure.client_text)};
}

std::string CoreError::message() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // if constexpr picks one branch per alternative at compile time. The final else serves
            // every alternative not named above, so that alternative must carry account_id and
            // paper_money.
            if constexpr (std::is_same_v<T, Config>) {
                return "config error: " + v.text;
            } else if constexpr (std::is_same_v<T, Login>) {
                return "login failed: " + v.text;
            } else if constexpr (std::is_same_v<T, Http>) {
                return "HTTP error: " + v.text;
            } else if constexpr (std::is_same_v<T, WebSocket>) {
                return "WebSocket error: " + v.text;
            } else if constexpr (std::is_same_v<T, Json>) {
                return "JSON error: " + v.message;
            } else if constexpr (std::is_same_v<T, Io>) {
                return "IO error: " + v.message;
            } else {
                return "live account guard: account " + v.account_id +
                       " is not a paper account (paperMoney=" + paper_text(v.paper_money) +
                       "). Set allow_live = true to trade on live accounts.";
            }
        },
        v_);
}

}  // namespace halvoran
