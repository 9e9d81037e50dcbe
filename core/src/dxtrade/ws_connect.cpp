/*
 * Builds the dxTrade handshake request from a base URL and cookie header, opens the WebSocket
 * while following redirects that stay on the same origin, then reads the snapshot the server
 * pushes into a fresh TradingState. ws_url turns the base into the connector URL, parse_url splits
 * that into TLS flag, host, port and target, and build_request_and_scheme adds and checks the
 * headers. open_following_redirects retries WsStream::connect against one shared deadline.
 * read_window is then called at most twice on the same state and tracking id: first until an
 * accounts message arrives, then for a short settling window.
 */
#include "dxtrade/ws_connect.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "dxtrade/events.hpp"
#include "dxtrade/frame.hpp"
#include "dxtrade/ws_lines.hpp"
#include "halvoran/text.hpp"

namespace halvoran::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

// Appended unchanged to every base URL by ws_url, after whatever path the base already has.
constexpr std::string_view kConnectorQuery =
    "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new"
    "&guest-mode=false";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// Tab is allowed; other bytes below 0x20 and DEL are refused, while bytes of 0x80 and above pass.
bool has_control(std::string_view value) {
    return std::any_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7F;
    });
}

// ASCII letters, digits, '-', '.' and '_' only, so percent-escapes or non-ASCII hosts are refused.
bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// What the Host header carries: the text after the first "://" up to the
// first "/" or a second "://"; without "://", the text before the first "/".
std::string host_header(std::string_view base) {
    const std::size_t scheme_end = base.find("://");
    std::string_view rest = scheme_end == std::string_view::npos ? base : base.substr(scheme_end + 3);
    return std::string(rest.substr(0, std::min(rest.find('/'), rest.find("://"))));
}

// After a successful parse the port is always filled (443 or 80 by default) and the target always
// starts with '/'.
struct ParsedUrl {
    bool tls = false;
    std::string host;
    std::string port;
    std::string target;
};

CoreError build_error(std::string_view what) {
    return CoreError::websocket("Failed to build WS request: " + std::string(what));
}

// A scheme other than ws or wss parses; the connect refuses it.
Result<ParsedUrl> parse_url(std::string_view url, std::string& scheme) {
    if (has_control(url) || url.find(' ') != std::string_view::npos) return build_error("invalid URL");
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return build_error("invalid URL");
    scheme = std::string(url.substr(0, scheme_end));
    std::string_view rest = url.substr(scheme_end + 3);
    // The authority ends at the first '/' or '?', whichever comes first.
    const std::size_t path_at = std::min(rest.find('/'), rest.find('?'));
    const std::string_view authority = rest.substr(0, path_at);
    ParsedUrl out;
    out.tls = scheme == "wss";
    out.target = path_at == std::string_view::npos ? std::string("/") : std::string(rest.substr(path_at));
    if (out.target.front() == '?') out.target.insert(0, "/");
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 literal: the brackets are dropped and ':' is allowed inside, and anything
    // after ']' must be ":port".
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return build_error("invalid URL");
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return build_error("invalid URL");
            port = after.substr(1);
        }
        if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) { return host_char(c) || c == ':'; })) {
            return build_error("invalid URL");
        }
    } else {
        // Without brackets the first ':' splits host from port.
        const std::size_t colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return build_error("invalid URL");
    }
    if (port.empty()) {
        out.port = out.tls ? "443" : "80";
    } else {
        // At most five digits keeps stoul in range; then 1 to 65535 is required, so "0" and
        // "70000" fail.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoul(std::string(port)) > 65535 || std::stoul(std::string(port)) == 0) {
            return build_error("invalid URL");
        }
        out.port = std::string(port);
    }
    out.host = std::string(host);
    return out;
}

Result<std::pair<WsRequest, std::string>> build_request_and_scheme(std::string_view base_url,
                                                                 std::string_view cookie_header) {
    std::string scheme;
    // Only the request line uses the connector URL; Host and Origin below are taken from base_url
    // as given.
    auto parsed = parse_url(ws_url(base_url), scheme);
    if (!parsed) return std::move(parsed).take_error();
    WsRequest request;
    request.tls = parsed.value().tls;
    request.host = std::move(parsed.value().host);
    request.port = std::move(parsed.value().port);
    request.target = std::move(parsed.value().target);
    // The scheme is returned as well so ws_connect can refuse one other than ws or wss.
    request.headers = {
        {"Host", host_header(base_url)},
        {"Cookie", std::string(cookie_header)},
        {"Origin", std::string(base_url)},
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        // The transport fills in a fresh key and checks the answer against it.
        {"Sec-WebSocket-Key", ""},
    };
    for (const auto& [name, value] : request.headers) {
        if (has_control(value)) return build_error("invalid value for header " + name);
        // A value this large cannot be sent, so the build fails here and names only the header and
        // its size.
        if (value.size() > kMaxWsHeaderBytes) {
            return build_error("header " + name + " is too large (" + std::to_string(value.size()) +
                               " bytes, at most " + std::to_string(kMaxWsHeaderBytes) + ")");
        }
    }
    return std::pair{std::move(request), std::move(scheme)};
}

constexpr int kMaxRedirects = 3;

// Only these five statuses lead to another attempt; any other refusal is returned as the failure.
bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// ASCII case-insensitive byte comparison; no trailing-dot or IDN normalisation.
bool same_host(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The target a redirect leads to, only within the origin the cookie was
// meant for: elsewhere it would hand the login session to another server.
std::optional<std::string> same_origin_target(const WsRequest& from, std::string_view location) {
    // A path such as "/next" is kept as the new target; "//host/x" falls through to parse_url and
    // fails there for lack of "://".
    if (location.size() > 1 && location[0] == '/' && location[1] != '/') {
        if (has_control(location) || location.find(' ') != std::string_view::npos) return std::nullopt;
        return std::string(location);
    }
    std::string scheme;
    auto parsed = parse_url(location, scheme);
    if (!parsed) return std::nullopt;
    // http and https count as ws and wss, but the TLS flag must match the original request.
    const bool tls_scheme = scheme == "wss" || scheme == "https";
    const bool plain_scheme = scheme == "ws" || scheme == "http";
    if (!(from.tls ? tls_scheme : plain_scheme)) return std::nullopt;
    if (!same_host(parsed.value().host, from.host) || parsed.value().port != from.port) return std::nullopt;
    return std::move(parsed.value().target);
}

// Every hop shares the one connect time-out: a chain of slow redirects ends
// within it as a single slow server does.
Result<std::unique_ptr<WsStream>> open_following_redirects(WsRequest request, const WsTransportOptions& transport) {
    // The interrupt may shorten the connect time-out, and every hop shares this one deadline.
    const auto deadline = transport.interrupt.bound(Clock::now() + transport.connect_timeout);
    for (int redirects = 0;; ++redirects) {
        WsTransportOptions attempt = transport;
        if (redirects > 0) {
            // The remaining time, at least 1 ms, so a spent deadline still makes one short attempt
            // instead of passing zero or a negative time-out.
            attempt.connect_timeout = std::max(std::chrono::milliseconds(1),
                                               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        }
        WsRefusal refusal;
        auto opened = WsStream::connect(request, attempt, &refusal);
        // At most kMaxRedirects redirects are followed (four connects in all); the last refusal is
        // returned as it came.
        if (opened || !is_redirect(refusal.status) || redirects == kMaxRedirects) return opened;
        auto target = same_origin_target(request, refusal.location);
        if (!target) {
            return CoreError::websocket("WebSocket handshake redirected away from " + request.host + ":" +
                                        request.port + "; not followed");
        }
        // Only the target changes: host, port and headers, the cookie among them, stay the same.
        request.target = std::move(*target);
    }
}

enum class Phase { BeforeAccounts, AfterAccounts };

enum class WindowEnd { Passed, Closed, Failed };

// One window of the snapshot, no longer than the connect's deadline. Closed
// or Failed: nothing more will come, so no further window is opened; the
// failure's text goes to `failure`.
WindowEnd read_window(WsStream& ws, TradingState& state, std::string& tracking_id, Phase phase,
                      std::chrono::milliseconds window, const Interrupt& interrupt, bool& saw_accounts,
                      std::string& failure) {
    // The deadline is tested only before each read, so a window can overrun it by up to one read
    // time-out.
    const auto deadline = interrupt.after(window);
    while (Clock::now() <= deadline) {
        WsRead got = ws.read();
        switch (got.kind) {
        // Time-outs, binary and control frames do not end the window; only the deadline, a close
        // or a failure does.
        case WsRead::Kind::TimedOut:
        case WsRead::Kind::Binary:
        case WsRead::Kind::Ping:
        case WsRead::Kind::Pong:
            continue;
        case WsRead::Kind::Close:
            return WindowEnd::Closed;
        case WsRead::Kind::Failed:
            failure = std::string(got.data);
            return WindowEnd::Failed;
        case WsRead::Kind::Text:
            break;
        }
        WsFrame frame = parse_padded_ws_frame(got.data);
        // Before the accounts message each frame's id replaces the last; after it, an id is taken
        // only if none was seen.
        if (frame.tracking_id && (phase == Phase::BeforeAccounts || tracking_id.empty())) {
            tracking_id = std::move(*frame.tracking_id);
        }
        bool accounts_here = false;
        for (auto& message : frame.messages) {
            // Every message in the frame is applied, including those after the accounts message,
            // before the window ends.
            accounts_here = accounts_here || message.is<WsMessage::Accounts>();
            apply_stream_message(state, std::move(message));
        }
        if (phase == Phase::BeforeAccounts && accounts_here) {
            saw_accounts = true;
            return WindowEnd::Passed;
        }
    }
    return WindowEnd::Passed;
}

}  // namespace

// Every occurrence is replaced, not only the leading scheme.
std::string ws_url(std::string_view base_url) {
    std::string base = replace_all(replace_all(std::string(base_url), "https://", "wss://"), "http://", "ws://");
    return base + std::string(kConnectorQuery);
}

// The scheme is dropped here, so an unsupported one is only refused by ws_connect.
Result<WsRequest> build_ws_request(std::string_view base_url, std::string_view cookie_header) {
    auto built = build_request_and_scheme(base_url, cookie_header);
    if (!built) return std::move(built).take_error();
    return std::move(built.value().first);
}

Result<WsConnection> ws_connect(std::string_view base_url, std::string_view cookie_header) {
    return ws_connect(base_url, cookie_header, WsConnectOptions{});
}

Result<WsConnection> ws_connect(std::string_view base_url, std::string_view cookie_header,
                                const WsConnectOptions& options) {
    auto built = build_request_and_scheme(base_url, cookie_header);
    if (!built) return std::move(built).take_error();
    const auto& [request, scheme] = built.value();
    if (scheme != "ws" && scheme != "wss") {
        return CoreError::websocket("unsupported URL scheme " + quote_text(scheme));
    }
    auto opened = open_following_redirects(request, options.transport);
    if (!opened) return std::move(opened).take_error();

    WsConnection conn{TradingState::empty(), {}, std::move(opened.value())};
    // Set before the snapshot so each read in read_window returns TimedOut instead of blocking
    // without limit.
    set_stream_read_timeout(*conn.socket, options.timings.read_timeout);
    const Interrupt& interrupt = options.transport.interrupt;
    bool saw_accounts = false;
    std::string failure;
    WindowEnd end = read_window(*conn.socket, conn.state, conn.tracking_id, Phase::BeforeAccounts,
                                options.timings.before_accounts, interrupt, saw_accounts, failure);
    // The short second window opens only after accounts were seen; a first window that ran out or
    // closed ends the snapshot.
    if (end == WindowEnd::Passed && saw_accounts) {
        end = read_window(*conn.socket, conn.state, conn.tracking_id, Phase::AfterAccounts,
                          options.timings.after_accounts, interrupt, saw_accounts, failure);
    }
    // A stream that broke (a frame too large, text that is not UTF-8, a lost
    // connection) gives no trustworthy snapshot: the account checks after it
    // would blame the account instead.
    if (end == WindowEnd::Failed) {
        // When the interrupt stopped the read, its failure text is returned as is, with no log
        // line.
        if (interrupt.stopped()) return CoreError::websocket(failure);
        write_ws_line("[ws] Snapshot read failed: " + escape_controls(failure));
        return CoreError::websocket("the stream failed during the snapshot: " + failure);
    }
    // A close during the snapshot still counts as connected, with whatever state was read before
    // it.
    conn.state.status = "Connected";
    return conn;
}

}  // namespace halvoran::dxtrade
