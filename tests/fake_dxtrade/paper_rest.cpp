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

std::string query_value(const std::string& target, std::string_view key) {
    const std::string needle = std::string(key) + "=";
    auto at = target.find("?" + needle);
    if (at == std::string::npos) at = target.find("&" + needle);
    if (at == std::string::npos) return {};
    const auto start = at + 1 + needle.size();
    const auto end = target.find('&', start);
    return target.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string order_json(const std::string& id, const json& request, const std::string& status, bool final) {
    const json& leg = request.value("legs", json::array()).empty() ? json::object() : request["legs"][0];
    const std::string symbol = leg.value("symbol", "");
    const double quantity = std::fabs(request.value("quantity", 0.0));
    const std::string side = request.value("orderSide", "BUY");
    json order = {
        {"account", request.value("accountId", "")},
        {"orderId", id},
        {"orderCode", "DEMO-" + id},
        {"version", final ? 2 : 1},
        {"type", request.value("orderType", "LIMIT")},
        {"instrument", symbol},
        {"status", status},
        {"finalStatus", final},
        {"side", side},
        {"timeInForce", request.value("timeInForce", "DAY")},
        {"orderChainId", id},
        {"quantity", quantity},
        {"filledQuantity", 0},
        {"remainingQuantity", final ? 0.0 : quantity},
        {"legCount", 1},
        {"createdTime", now_ms()},
        {"modifiedTime", now_ms()},
    };
    if (request.contains("limitPrice")) order["limitPrice"] = request["limitPrice"];
    return order.dump();
}

struct PaperBook {
    std::atomic<int> next_id{7001};
    std::mutex mutex;
    std::map<std::string, json> orders;  // by id: the request that made it
};

}  // namespace

void serve_paper_rest(FakeDxTradeServer& real_server, const std::string& request_log) {
    auto book = std::make_shared<PaperBook>();
    FakeDxTradeServer* srv = &real_server;
    // Every route through one recorder, so end-to-end checks can read what arrived.
    struct Routes {
        FakeDxTradeServer& server;
        std::shared_ptr<std::ofstream> log;
        std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
        void route(std::string method, std::string path, RouteHandler handler) const {
            if (!log) return server.route(std::move(method), std::move(path), std::move(handler));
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
    const Routes server{real_server, request_log.empty() ? nullptr : std::make_shared<std::ofstream>(request_log, std::ios::app)};

    server.route("GET", "/", [](const RecordedRequest&) {
        HttpReply r;
        r.headers = {{"Content-Type", "text/html"}, {"Set-Cookie", "JSESSIONID=paper-landing; Path=/; HttpOnly"}};
        r.body = std::string("<html><head><meta name=\"csrf\" content=\"") + kPaperCsrfToken +
                 "\"></head><body>paper</body></html>";
        return r;
    });
    server.route("POST", "/api/auth/login", [](const RecordedRequest& req) {
        const json body = json::parse(req.body, nullptr, false);
        const bool ok = body.is_object() && body.value("username", "") == kPaperUsername &&
                        body.value("password", "") == kPaperPassword;
        HttpReply r = json_reply(ok ? R"({"loginInfoTO":{"successful":true}})"
                                    : R"({"loginInfoTO":{"successful":false,"message":"Invalid credentials"}})");
        if (ok) r.headers.emplace_back("Set-Cookie", "JSESSIONID=paper-session; Path=/; HttpOnly");
        return r;
    });
    server.route("POST", "/api/accounts/switch", [](const RecordedRequest&) { return json_reply(""); });
    server.route("PUT", "/api/users/settings", [](const RecordedRequest&) { return json_reply("{}"); });
    server.route("PUT", "/api/instruments/subscribeInstrumentSymbols",
                 [](const RecordedRequest&) { return json_reply("{}"); });
    server.route("PUT", "/api/marketdata", [](const RecordedRequest&) { return json_reply("{}"); });
    server.route("POST", "/api/orders/historyToOrders", [](const RecordedRequest&) { return json_reply(""); });
    server.route("POST", "/api/positions/close", [](const RecordedRequest&) { return json_reply("{}"); });
    server.route("POST", "/api/prospectiveMetrics/orders/single", [](const RecordedRequest&) {
        return json_reply(
            R"({"resultingBP":96312.40,"estimatedBPEffect":-187.21,"metrics":{"potentialDayTrader":false}})");
    });
    server.route("POST", "/api/orders/single", [book, srv](const RecordedRequest& req) {
        const json request = json::parse(req.body, nullptr, false);
        if (!request.is_object()) return json_reply(R"({"errorCode":"BAD_REQUEST"})", 400);
        const std::string id = std::to_string(book->next_id++);
        {
            std::lock_guard lock(book->mutex);
            book->orders[id] = request;
        }
        const std::string account = "\"" + request.value("accountId", "") + "\"";
        srv->send_to_all(WsStep::text(
            atmosphere_frame({envelope("ORDERS", account, "[" + order_json(id, request, "WORKING", false) + "]")})));
        return json_reply(R"({"orderId":")" + id + R"("})");
    });
    server.route("DELETE", "/api/orders/cancel", [book, srv](const RecordedRequest& req) {
        const std::string id = query_value(req.target, "orderChainId");
        json request;
        {
            std::lock_guard lock(book->mutex);
            const auto it = book->orders.find(id);
            if (it == book->orders.end()) return json_reply(R"({"errorCode":"NOT_FOUND"})", 404);
            request = it->second;
        }
        const std::string account = "\"" + request.value("accountId", "") + "\"";
        srv->send_to_all(WsStep::text(
            atmosphere_frame({envelope("ORDERS", account, "[" + order_json(id, request, "CANCELED", true) + "]")})));
        return json_reply("{}");
    });
}

}  // namespace fake_dxtrade
