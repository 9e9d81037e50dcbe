/*
 * Builds a dxTrade connection from a Config. One HTTP agent for the base URL logs in with the
 * stored credentials, which yields a CSRF token and a cookie jar. A websocket is then opened; when
 * an account is targeted, the switch is sent, the stream drained and, if the account changed, the
 * websocket reopened with the updated cookies. After the live-account guard and the stock route
 * step, the state, a DxTradeBroker holding the agent, token and cookies, and a stream starter
 * owning the socket go out as a Connection. One Interrupt, built from the stop token and
 * connect_timeout, bounds every step.
 */
#include "dxtrade/dxtrade_connect.hpp"

#include <exception>

#include "dxtrade/dxtrade_broker.hpp"
#include "dxtrade/events.hpp"
#include "dxtrade/frame.hpp"
#include "dxtrade/login.hpp"
#include "dxtrade/ws_lines.hpp"
#include "dxtrade/ws_reader.hpp"
#include "halvoran/connect.hpp"
#include "halvoran/text.hpp"

namespace halvoran::dxtrade {

namespace {

// Text for the "[connect]" log lines: 3 destinations and 0 requests give "3 destinations, 0
// requests".
std::string locate_counts(const TradingState& s) {
    return std::to_string(s.short_locate_destinations.size()) + " destinations, " +
           std::to_string(s.short_locates.size()) + " requests";
}

// Applies what arrives while the switch takes effect; the connect goes on
// however the drain ends. No read outlasts the drain, whatever read time-out
// the socket had before.
void drain(WsConnection& conn, const DxTradeConnectOptions& options, const Interrupt& interrupt) {
    // The drain lasts options.drain, as bounded by the connect's Interrupt.
    const auto deadline = interrupt.after(options.drain);
    for (auto now = SteadyClock::now(); now < deadline; now = SteadyClock::now()) {
        // Each read waits at most drain_read and never past the deadline: with drain_read at 200
        // ms and 50 ms left, it waits 50 ms.
        set_stream_read_timeout(*conn.socket, std::min<std::chrono::nanoseconds>(options.drain_read, deadline - now));
        WsRead read = conn.socket->read();
        // A close or failure ends the drain without an error; any other non-text read is skipped
        // and the clock is checked again.
        if (read.kind == WsRead::Kind::Close || read.kind == WsRead::Kind::Failed) break;
        if (read.kind != WsRead::Kind::Text) continue;
        WsFrame frame = parse_padded_ws_frame(read.data);
        for (WsMessage& message : frame.messages) apply_stream_message(conn.state, std::move(message));
    }
    // Puts back the configured read time-out so later reads do not keep the short drain limit.
    set_stream_read_timeout(*conn.socket, options.ws.timings.read_timeout);
}

// Between steps: an abandoned connect stops, and one past its deadline fails.
std::optional<CoreError> interrupted(const Interrupt& interrupt, const DxTradeConnectOptions& options) {
    // Stop is checked first, so an abandoned connect reports abandonment even when it is also past
    // its deadline.
    if (interrupt.stopped()) return CoreError::from_io_message("the connect was abandoned");
    if (interrupt.expired()) {
        // Whole seconds, truncated: a 90.5 s limit reads "90 s".
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.connect_timeout).count();
        return CoreError::from_io_message("the dxTrade connect did not finish within " + std::to_string(seconds) +
                                          " s");
    }
    return std::nullopt;
}

ConnectResult connect_steps(const Config& config, const DxTradeConnectOptions& options) {
    // Every step shares this Interrupt: the HTTP calls, the websocket transport, the waits and the
    // drain.
    const Interrupt interrupt{options.stop, SteadyClock::now() + options.connect_timeout};
    // A step the deadline or the stop cut short fails with their words, not
    // with the client's (curl would name its own shortened limit).
    const auto failed = [&](CoreError error) -> CoreError {
        if (auto stop = interrupted(interrupt, options)) return std::move(*stop);
        return error;
    };
    WsConnectOptions ws_options = options.ws;
    ws_options.transport.interrupt = interrupt;
    // The base is normalised and checked before any request; a bad URL returns its own error, not
    // the deadline's.
    const std::string base = connect_base(config.broker.base_url);
    if (auto checked = check_base_url(base); !checked) return std::move(checked).take_error();
    const std::optional<std::string> configured = config.account.id;
    const bool allow_live = config.account.allow_live;

    HttpAgentOptions agent_options;
    agent_options.origin = base;
    agent_options.user_agent = std::string(kUserAgent);
    agent_options.stall_timeout = options.stall_timeout;
    agent_options.transfer_timeout = options.transfer_timeout;
    agent_options.ca_file = options.ca_file;
    // Shared because the broker keeps this same agent after the connect.
    auto agent = std::make_shared<const HttpAgent>(std::move(agent_options));

    auto credentials = load_credentials(options.credentials ? *options.credentials : default_credential_store());
    if (!credentials) return failed(std::move(credentials).take_error());
    CookieJar jar;
    auto csrf = browser_login(*agent, base, credentials.value(), jar, interrupt);
    if (!csrf) return failed(std::move(csrf).take_error());
    // Login may succeed after the deadline has passed, so the deadline is checked again before
    // opening the websocket.
    if (auto stop = interrupted(interrupt, options)) return std::move(*stop);

    auto opened = ws_connect(base, cookie_header(jar), ws_options);
    if (!opened) return failed(std::move(opened).take_error());
    WsConnection conn = std::move(opened).value();
    if (auto stop = interrupted(interrupt, options)) return std::move(*stop);

    // With no configured account, the target is the account named by the stream's handshake; with
    // neither, the whole switch block is skipped.
    const std::optional<std::string> target = configured ? configured : conn.state.current_account_id();
    if (target) {
        const std::optional<std::string> current = conn.state.current_account_id();
        // An unknown current account counts as different, so the socket is replaced after the
        // switch.
        const bool needs_new_ws = !current || *current != *target;
        rest_line("[connect] Account switch: target=" + escape_controls(*target) + ", current=" +
                  some_text(current) + ", needs_new_ws=" + (needs_new_ws ? "true" : "false"));
        rest_line("[connect] Pre-drain short locate: " + locate_counts(conn.state));
        // A refused switch counts as done here; the guard below looks at
        // the account orders will name.
        if (auto sent = switch_account_request(*agent, base, csrf.value(), *target, jar, nullptr, interrupt); !sent) {
            return failed(std::move(sent).take_error());
        }
        (void)interrupt.sleep_for(options.switch_wait);
        if (auto stop = interrupted(interrupt, options)) return std::move(*stop);
        drain(conn, options, interrupt);
        if (auto stop = interrupted(interrupt, options)) return std::move(*stop);
        rest_line("[connect] Post-drain short locate: " + locate_counts(conn.state));

        if (needs_new_ws) {
            // Copied before the close because the reopened connection replaces conn.state
            // entirely; each list is put back only when the new handshake brought none.
            std::vector<std::string> saved_destinations = conn.state.short_locate_destinations;
            std::vector<ShortLocateRequest> saved_requests = conn.state.short_locates;
            rest_line("[connect] Saved " + std::to_string(saved_destinations.size()) + " destinations and " +
                      std::to_string(saved_requests.size()) + " locates before new WS");
            // The reconnect sends the cookie jar that the switch request updated.
            conn.socket->close();
            auto reopened = ws_connect(base, cookie_header(jar), ws_options);
            if (!reopened) return failed(std::move(reopened).take_error());
            conn = std::move(reopened).value();
            if (auto stop = interrupted(interrupt, options)) return std::move(*stop);
            rest_line("[connect] New WS handshake: " + locate_counts(conn.state));
            if (conn.state.short_locate_destinations.empty() && !saved_destinations.empty()) {
                if (rest_debug_enabled()) {
                    rest_line("[connect] Merging " + std::to_string(saved_destinations.size()) +
                              " saved short locate destinations from pre-switch WS");
                }
                conn.state.short_locate_destinations = std::move(saved_destinations);
            }
            if (conn.state.short_locates.empty() && !saved_requests.empty()) {
                if (rest_debug_enabled()) {
                    rest_line("[connect] Merging " + std::to_string(saved_requests.size()) +
                              " saved short locate requests from pre-switch WS");
                }
                conn.state.short_locates = std::move(saved_requests);
            }
        }
        rest_line("[connect] Final short locate: " + locate_counts(conn.state));
    }

    // Recomputed after the switch, so with no configured account it is the account of the reopened
    // stream's state.
    const std::optional<std::string> trade_account = configured ? configured : conn.state.current_account_id();
    // A refused switch surfaces here: the guard judges the account that orders will name.
    if (auto guarded = live_account_guard(conn.state, trade_account, allow_live); !guarded) {
        return std::move(guarded).take_error();
    }

    WsStream& socket = *conn.socket;
    // Captures the socket by reference; the writer is only used within the route step below, while
    // conn still owns the socket.
    const FrameWriter write = [&socket](std::string_view text) -> Result<void> {
        if (ws_debug()) write_ws_line("[ws] Writing user settings: " + escape_controls(text));
        return socket.write_text(text);
    };
    // The route may come back empty; the broker then holds no order route.
    std::optional<std::string> route = default_stock_route_step(conn.state, target, *agent, base, csrf.value(), jar,
                                                                write, options.route_wait, interrupt);
    if (auto stop = interrupted(interrupt, options)) return std::move(*stop);
    // From here on the stream belongs to the reader, which the connect's
    // stop and deadline no longer concern.
    conn.socket->watch({});

    // The CSRF token and jar move into the broker only after every step has passed, so a failed
    // connect leaves no broker behind.
    DxTradeBrokerFields fields;
    fields.agent = std::move(agent);
    fields.base_url = base;
    fields.csrf_token = std::move(csrf).value();
    fields.tracking_id = conn.tracking_id;
    fields.cookies = std::move(jar);
    fields.current_account = trade_account;
    fields.order_route = std::move(route);
    fields.allow_live = allow_live;
    auto broker = std::make_shared<DxTradeBroker>(std::move(fields));
    // The socket moves into the stream starter; the state moves to the Connection.
    return Connection{std::move(conn.state), std::move(broker),
                      dxtrade_stream_starter(std::move(conn.socket), options.stream_tick)};
}

}  // namespace

ConnectResult dxtrade_connect_with(const Config& config, const DxTradeConnectOptions& options) {
    // A step that throws (memory, a library's own limit) must not end the
    // worker thread: the trader would only see "Connection thread died".
    try {
        // Any exception from the steps becomes a CoreError, so the caller's thread gets an error
        // result instead of dying.
        return connect_steps(config, options);
    } catch (const std::exception& e) {
        // The exception text is passed through to_valid_utf8 before it goes into the message.
        return CoreError::from_io_message("dxTrade connect failed: " + to_valid_utf8(e.what()));
    } catch (...) {
        return CoreError::from_io_message("dxTrade connect failed");
    }
}

}  // namespace halvoran::dxtrade

namespace halvoran {

// The public entry: default options with only the caller's stop token.
ConnectResult dxtrade_connect(Config config, std::stop_token stop) {
    dxtrade::DxTradeConnectOptions options;
    options.stop = std::move(stop);
    return dxtrade::dxtrade_connect_with(config, options);
}

}  // namespace halvoran
