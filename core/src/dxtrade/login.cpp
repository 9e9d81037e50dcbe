/*
 * Runs the HTTP half of the dxTrade connect and the checks that follow it. browser_login loads the
 * landing page, scrapes its CSRF token and posts the credentials, storing every Set-Cookie in the
 * caller's jar, so it must run before the other steps, which need that token and jar.
 * live_account_guard checks a TradingState snapshot against paper-only trading.
 * default_stock_route_step saves a default STOCK route for the target account, first through the
 * WebSocket writer and, if that write fails, by REST. Every send and the wait receive the caller's
 * Interrupt.
 */
#include "dxtrade/login.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "dxtrade/ws_lines.hpp"
#include "halvoran/json_parse.hpp"
#include "halvoran/text.hpp"

namespace halvoran::dxtrade {

using nlohmann::json;

namespace {

// Line breaks and two blanks per level, keys in ascending byte order.
void write_pretty(std::string& out, const json& v, std::size_t depth) {
    // Children are indented one level deeper than the closing bracket. For depth 0, {"a":1}
    // becomes "{\n  \"a\": 1\n}".
    const std::string indent(2 * (depth + 1), ' ');
    const std::string close(2 * depth, ' ');
    // Empty objects and arrays fall through to the scalar branch and come out as {} and [].
    if (v.is_object() && !v.empty()) {
        out += "{\n";
        bool first = true;
        for (const auto& [key, value] : v.items()) {
            if (!first) out += ",\n";
            first = false;
            // The key goes through json so that it is quoted and escaped like any string value.
            out += indent + dump_json(json(key)) + ": ";
            write_pretty(out, value, depth + 1);
        }
        out += "\n" + close + "}";
    } else if (v.is_array() && !v.empty()) {
        out += "[\n";
        bool first = true;
        for (const auto& value : v) {
            if (!first) out += ",\n";
            first = false;
            out += indent;
            write_pretty(out, value, depth + 1);
        }
        out += "\n" + close + "]";
    } else {
        out += dump_json(v, JsonFloats::Read);
    }
}

}  // namespace

// Example: "h//" becomes "h", and a text of slashes only becomes empty.
std::string connect_base(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return std::string(base_url);
}

std::string scrape_csrf(std::string_view page) {
    const auto name = page.find("name=\"csrf\"");
    if (name == std::string_view::npos) return {};
    constexpr std::string_view kContent = "content=\"";
    // The search starts at the name match, so a content attribute earlier in the page is never
    // taken.
    const auto content = page.find(kContent, name);
    if (content == std::string_view::npos) return {};
    const auto start = content + kContent.size();
    // The value ends at the next double quote and is returned without any unescaping.
    const auto end = page.find('"', start);
    if (end == std::string_view::npos) return {};
    return std::string(page.substr(start, end - start));
}

Result<std::string> browser_login(const HttpAgent& agent, std::string_view base, const Credentials& credentials,
                                  CookieJar& jar, const Interrupt& interrupt) {
    const HttpOutcome landing =
        agent.send({HttpMethod::Get, std::string(base), landing_page_headers(), std::nullopt}, interrupt);
    if (!landing.ok()) return landing.error();
    // The landing cookies are in the jar before login_headers builds its Cookie header below.
    store_set_cookies(jar, landing.response());
    auto page = landing.body_text();
    if (!page) return std::move(page).take_error();
    // A page without a token is not an error here; the empty token is returned on success.
    std::string csrf = scrape_csrf(page.value());

    // The password lives only in this body; it is never written anywhere else.
    const std::string body =
        dump_json(json{{"password", credentials.password}, {"username", credentials.username}});
    const HttpOutcome answer =
        agent.send({HttpMethod::Post, std::string(base) + "/api/auth/login", login_headers(base, jar), body}, interrupt);
    if (!answer.ok()) return answer.error();
    store_set_cookies(jar, answer.response());
    auto text = answer.body_text();
    if (!text) return std::move(text).take_error();
    auto value = parse_peer_json(text.value());
    if (!value) return CoreError::from_io_message("Failed to read JSON: " + json_error_text(value.error()));
    const json& v = value.value();
    const json::json_pointer successful("/loginInfoTO/successful");
    // Only a boolean true counts as success. {"loginInfoTO":{"successful":"true"}} fails because
    // the field is a string, and a missing field fails too.
    const bool ok = v.contains(successful) && v.at(successful).is_boolean() && v.at(successful).get<bool>();
    if (!ok) {
        std::string pretty;
        // The failure message carries the whole answer, pretty-printed with sorted keys.
        write_pretty(pretty, v, 0);
        return CoreError::login("Login failed: " + pretty);
    }
    // The token comes from the landing page, not from the login answer.
    return csrf;
}

// Checks run in order: no current account, a live current account, then a different trade account
// that is live or unlisted.
Result<void> live_account_guard(const TradingState& snapshot, const std::optional<std::string>& trade_account,
                                bool allow_live) {
    if (allow_live) return {};
    if (!snapshot.current_account) return CoreError::live_account_guard("unknown", std::nullopt);
    const Account& current = *snapshot.current_account;
    if (!current.is_paper()) return CoreError::live_account_guard(current.id, current.paper_money);
    // A refused switch leaves the server on its paper account while every
    // order names the configured one: that account must be paper too.
    if (trade_account && *trade_account != current.id) {
        const auto it = std::find_if(snapshot.accounts.begin(), snapshot.accounts.end(),
                                     [&](const Account& a) { return a.id == *trade_account; });
        // An account missing from the list gives no flag. value_or(false) refuses it, and the
        // empty flag passed on lets the error tell "unlisted" from "live".
        const std::optional<bool> flag = it == snapshot.accounts.end() ? std::nullopt : it->paper_money;
        if (!flag.value_or(false)) return CoreError::live_account_guard(*trade_account, flag);
    }
    return {};
}

std::string stock_route_key(std::string_view account_id) {
    return "DEFAULT_ORDER_ROUTE_" + std::string(account_id) + " STOCK";
}

std::string save_user_settings_frame(std::string_view key, std::string_view route) {
    return dump_json(json{{"body", {{"settings", {{std::string(key), std::string(route)}}}}},
                          {"type", "SAVE_USER_SETTINGS"}});
}

std::optional<std::string> default_stock_route_step(const TradingState& snapshot,
                                                    const std::optional<std::string>& target,
                                                    const HttpAgent& agent, std::string_view base,
                                                    std::string_view csrf_token, const CookieJar& jar,
                                                    const FrameWriter& write,
                                                    std::chrono::milliseconds wait_after_write,
                                                    const Interrupt& interrupt) {
    const bool debug = rest_debug_enabled();
    // Empty when the account is absent, has no routes entry, or has no "STOCK" key.
    const auto stock_route_of = [&](const std::optional<std::string>& account) -> std::optional<std::string> {
        if (!account) return std::nullopt;
        const auto routes = snapshot.default_routes.find(*account);
        if (routes == snapshot.default_routes.end()) return std::nullopt;
        const auto stock = routes->second.find("STOCK");
        if (stock == routes->second.end()) return std::nullopt;
        return stock->second;
    };
    // This is the current account's route, not the target's. It is also what the function returns
    // whenever it has one.
    const std::optional<std::string> default_route = stock_route_of(snapshot.current_account_id());
    const bool user_has = snapshot.has_default_stock_route();
    if (debug) {
        rest_line("[connect] default_stock_route=" + some_text(default_route) +
                  " user_has_stock_route=" + (user_has ? "true" : "false"));
    }
    // With no target, or a STOCK route already set, nothing is written and the current route
    // (possibly empty) is returned.
    if (!target || user_has) return default_route;

    // "SMART" is used only when the snapshot holds no STOCK route for the target.
    const std::string route = stock_route_of(target).value_or("SMART");
    const std::string key = stock_route_key(*target);
    if (debug) {
        rest_line("[connect] USER_SETTINGS missing STOCK route \u2014 setting " + escape_controls(key) + "=" +
                  escape_controls(route));
    }
    const std::string frame = save_user_settings_frame(key, route);
    // After a successful write the step waits so the server can apply the setting. The sleep's
    // result is dropped, so a stop only cuts the wait short.
    if (auto written = write(frame); written) {
        if (debug) rest_line("[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route");
        (void)interrupt.sleep_for(wait_after_write);
    } else {
        if (debug) {
            rest_line("[connect] WS settings write failed: " + escape_controls(written.error().message()) +
                      " \u2014 trying REST fallback");
        }
        // The fallback sends just these three headers, not the browser set from common_headers.
        HttpHeaders headers{{"Content-Type", std::string(kJsonContentType)},
                            {"X-CSRF-Token", std::string(csrf_token)},
                            {"Cookie", cookie_header(jar)}};
        const std::string body = dump_json(json{{"settings", {{key, route}}}});
        const HttpOutcome outcome =
            agent.send({HttpMethod::Put, std::string(base) + "/api/users/settings", std::move(headers), body}, interrupt);
        // A REST failure is logged even without debug, and the step still returns a route.
        if (!outcome.ok()) {
            rest_line("[connect] WARNING: Could not set default stock route via REST: " +
                      escape_controls(outcome.description()));
        } else if (debug) {
            const auto text = outcome.body_text();
            rest_line("[connect] userSettings REST response: " +
                      escape_controls(first_chars(text.ok() ? text.value() : std::string(), 200)));
        }
    }
    // If there is no current route, this returns the route it tried to save, even when both writes
    // failed.
    return default_route ? default_route : std::optional<std::string>(route);
}

}  // namespace halvoran::dxtrade
