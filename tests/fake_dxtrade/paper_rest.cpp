/*
 * Registers routes on a fake server that play a paper trading REST backend: a landing page
 * carrying a CSRF token and a cookie, a login that checks fixed credentials, several routes that
 * only answer success, and order placement and cancellation that edit a shared order book. After
 * each placement or cancel, the account's whole order list is pushed to every open websocket as
 * one ORDERS frame. The book sits behind a shared pointer held by the handlers and by the returned
 * callable, which pushes the paper account's list on demand. The server is captured by raw
 * pointer, so it must outlive both.
 */
#include "fake_dxtrade/paper_rest.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fake_dxtrade/paper_account.hpp"

namespace fake_dxtrade {

namespace {

using nlohmann::json;

// JSON replies default to status 200; callers pass 400 or 404 for errors.
HttpReply json_reply(std::string body, int status = 200) {
    HttpReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The key matches only right after '?' or '&', so a key that ends some longer name is not picked
// up. The value runs to the next '&' and is not percent-decoded. For
// "/c?accountId=A&orderChainId=7001" and "orderChainId" it finds "&orderChainId=" and returns
// "7001"; a missing key gives an empty string.
std::string query_value(const std::string& target, std::string_view key) {
    const std::string needle = std::string(key) + "=";
    auto at = target.find("?" + needle);
    if (at == std::string::npos) at = target.find("&" + needle);
    if (at == std::string::npos) return {};
    const auto start = at + 1 + needle.size();
    const auto end = target.find('&', start);
    return target.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

json order_json(const std::string& id, const json& request) {
    // Only the first leg's symbol is used; a request with no legs gives an empty instrument.
    const json& leg = request.value("legs", json::array()).empty() ? json::object() : request["legs"][0];
    const std::string symbol = leg.value("symbol", "");
    // The sign of the quantity is dropped, so -5 and 5 both give a working quantity of 5.
    const double quantity = std::fabs(request.value("quantity", 0.0));
    const std::string side = request.value("orderSide", "BUY");
    // orderChainId is set equal to orderId, so the cancel route can take the chain id from its
    // query and find the order by orderId.
    json order = {
        {"account", request.value("accountId", "")},
        {"orderId", id},
        {"orderCode", "DEMO-" + id},
        {"version", 1},
        {"type", request.value("orderType", "LIMIT")},
        {"instrument", symbol},
        {"status", "WORKING"},
        {"finalStatus", false},
        {"side", side},
        {"timeInForce", request.value("timeInForce", "DAY")},
        {"orderChainId", id},
        {"quantity", quantity},
        {"filledQuantity", 0},
        {"remainingQuantity", quantity},
        {"legCount", 1},
        {"createdTime", now_ms()},
        {"modifiedTime", now_ms()},
    };
    // limitPrice is copied as sent, and left out when the request has none.
    if (request.contains("limitPrice")) order["limitPrice"] = request["limitPrice"];
    return order;
}

// Each account's orders as last reported, in the order they were placed: an
// ORDERS message carries the whole list, and a client replaces its own with it.
struct PaperBook {
    // Atomic so ids stay unique while they are taken outside the mutex; the first placement gets
    // 7001, the next 7002.
    std::atomic<int> next_id{7001};
    // Guards orders_by_account; a pointer returned by find() stays usable only while this is held.
    std::mutex mutex;
    std::map<std::string, json> orders_by_account;

    // The account holding the order, and the order; none when unknown.
    std::pair<std::string, json*> find(const std::string& id) {
        // Searches every account in turn and returns the first order whose orderId matches; the
        // pointer points into that account's JSON array.
        for (auto& [account, orders] : orders_by_account) {
            for (auto& order : orders) {
                if (order.value("orderId", "") == id) return {account, &order};
            }
        }
        return {{}, nullptr};
    }
};

// The account's complete list; called with the book's lock held.
std::string orders_frame(const PaperBook& book, const std::string& account) {
    const auto it = book.orders_by_account.find(account);
    // An account with no orders yet gets an empty list, not an error.
    const json orders = it == book.orders_by_account.end() ? json::array() : it->second;
    // The account is dumped as a JSON string, so it goes into the envelope quoted.
    return atmosphere_frame({envelope("ORDERS", json(account).dump(), orders.dump())});
}

}  // namespace

// The `orders` count goes to paper_orders_json to seed the paper account's list before any route
// can run; an empty request_log turns logging off.
PaperOrdersPush serve_paper_rest(FakeDxTradeServer& real_server, const std::string& request_log, std::size_t orders) {
    auto book = std::make_shared<PaperBook>();
    book->orders_by_account[kPaperAccountId] = json::parse(paper_orders_json(orders));
    FakeDxTradeServer* srv = &real_server;
    // Every route through one recorder, so end-to-end checks can read what arrived.
    struct Routes {
        FakeDxTradeServer& server;
        std::shared_ptr<std::ofstream> log;
        std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
        void route(std::string method, std::string path, RouteHandler handler) const {
            // With no log file open, the handler is registered unchanged.
            if (!log) return server.route(std::move(method), std::move(path), std::move(handler));
            // Each logged line is method, target and body, flushed by std::endl. The shared mutex
            // keeps lines from concurrent requests whole, and it is released before the handler
            // runs so a slow handler does not hold up logging.
            server.route(std::move(method), std::move(path),
                         [log = log, mutex = mutex, handler = std::move(handler)](const RecordedRequest& r) {
                             {
                                 std::lock_guard lock(*mutex);
                                 *log << r.method << ' ' << r.target << ' ' << r.body << std::endl;
                             }
                             return handler(r);
                         });
        }
    };
    // The log opens in append mode, so repeated runs add to one file.
    const Routes server{real_server, request_log.empty() ? nullptr : std::make_shared<std::ofstream>(request_log, std::ios::app)};

    server.route("GET", "/", [](const RecordedRequest&) {
        HttpReply r;
        r.headers = {{"Content-Type", "text/html"}, {"Set-Cookie", "JSESSIONID=paper-landing; Path=/; HttpOnly"}};
        // The token is embedded in a meta tag for the client to read, with a landing session
        // cookie alongside.
        r.body = std::string("<html><head><meta name=\"csrf\" content=\"") + kPaperCsrfToken +
                 "\"></head><body>paper</body></html>";
        return r;
    });
    server.route("POST", "/api/auth/login", [](const RecordedRequest& req) {
        // Parsing does not throw: a malformed body becomes a discarded value, which is not an
        // object, so the login fails instead.
        const json body = json::parse(req.body, nullptr, false);
        const bool ok = body.is_object() && body.value("username", "") == kPaperUsername &&
                        body.value("password", "") == kPaperPassword;
        HttpReply r = json_reply(ok ? R"({"loginInfoTO":{"successful":true}})"
                                    : R"({"loginInfoTO":{"successful":false,"message":"Invalid credentials"}})");
        // A failed login still answers 200, with successful set to false and no session cookie.
        if (ok) r.headers.emplace_back("Set-Cookie", "JSESSIONID=paper-session; Path=/; HttpOnly");
        return r;
    });
    // These routes accept any body, reply with fixed empty or "{}" bodies and leave the book
    // untouched.
    server.route("POST", "/api/accounts/switch", [](const RecordedRequest&) { return json_reply(""); });
    server.route("PUT", "/api/users/settings", [](const RecordedRequest&) { return json_reply("{}"); });
    server.route("PUT", "/api/instruments/subscribeInstrumentSymbols",
                 [](const RecordedRequest&) { return json_reply("{}"); });
    server.route("PUT", "/api/marketdata", [](const RecordedRequest&) { return json_reply("{}"); });
    server.route("POST", "/api/orders/historyToOrders", [](const RecordedRequest&) { return json_reply(""); });
    server.route("POST", "/api/positions/close", [](const RecordedRequest&) { return json_reply("{}"); });
    // Fixed figures, whatever order is asked about.
    server.route("POST", "/api/prospectiveMetrics/orders/single", [](const RecordedRequest&) {
        return json_reply(
            R"({"resultingBP":96312.40,"estimatedBPEffect":-187.21,"metrics":{"potentialDayTrader":false}})");
    });
    server.route("POST", "/api/orders/single", [book, srv](const RecordedRequest& req) {
        const json request = json::parse(req.body, nullptr, false);
        // A malformed body is refused before an id is taken, so bad requests use up no ids.
        if (!request.is_object()) return json_reply(R"({"errorCode":"BAD_REQUEST"})", 400);
        const std::string id = std::to_string(book->next_id++);
        const std::string account = request.value("accountId", "");
        std::string frame;
        {
            std::lock_guard lock(book->mutex);
            // operator[] creates the account's entry when it is absent, including an empty-string
            // account when accountId is missing. The new entry is null, hence the reset to an
            // array.
            auto& orders = book->orders_by_account[account];
            if (!orders.is_array()) orders = json::array();
            orders.push_back(order_json(id, request));
            frame = orders_frame(*book, account);
        }
        // The frame is built under the lock but sent after it is released, so socket writes never
        // hold the book mutex.
        srv->send_to_all(WsStep::text(std::move(frame)));
        // The new id goes back as a JSON string, e.g. {"orderId":"7001"}.
        return json_reply(R"({"orderId":")" + id + R"("})");
    });
    server.route("DELETE", "/api/orders/cancel", [book, srv](const RecordedRequest& req) {
        // Only orderChainId is read; accountId in the query is ignored and every account is
        // searched.
        const std::string id = query_value(req.target, "orderChainId");
        std::string frame;
        {
            std::lock_guard lock(book->mutex);
            const auto [account, order] = book->find(id);
            // An unknown id answers 404 and pushes nothing; the lock_guard releases on return.
            if (!order) return json_reply(R"({"errorCode":"NOT_FOUND"})", 404);
            // A cancelled order stays in the list with its new status and version.
            (*order)["status"] = "CANCELED";
            (*order)["finalStatus"] = true;
            (*order)["version"] = order->value("version", 1) + 1;
            (*order)["remainingQuantity"] = 0;
            (*order)["modifiedTime"] = now_ms();
            frame = orders_frame(*book, account);
        }
        srv->send_to_all(WsStep::text(std::move(frame)));
        return json_reply("{}");
    });
    // The returned callable pushes only the paper account's list, building the frame under the
    // lock and sending after it, as the routes do.
    return [book, srv] {
        std::string frame;
        {
            std::lock_guard lock(book->mutex);
            frame = orders_frame(*book, kPaperAccountId);
        }
        srv->send_to_all(WsStep::text(std::move(frame)));
    };
}

}  // namespace fake_dxtrade
