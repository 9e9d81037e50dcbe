// place_order on one DxTradeBroker against the fake dxTrade server on
// loopback, beside a bare libcurl loop that makes the same two posts
// (pre-check and order) with the same body on one kept-alive easy handle.
// Rounds alternate between the two so machine load hits both alike. The
// goal is at most 1.2 times the bare loop's time per order, over one TCP
// connection for the whole run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "dxtrade/dxtrade_broker.hpp"
#include "dxtrade/rest_support.hpp"
#include "halvoran/text.hpp"
#include "fake_dxtrade/fake_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace halvoran::dxtrade;

constexpr int kRounds = 40;
constexpr int kOrdersPerRound = 50;

void answer_orders(fake_dxtrade::FakeDxTradeServer& server) {
    server.route("POST", "/api/prospectiveMetrics/orders/single", [](const fake_dxtrade::RecordedRequest&) {
        return fake_dxtrade::HttpReply{200, {}, R"({"resultingBP":1000.0,"estimatedBPEffect":-1.0})"};
    });
    server.route("POST", "/api/orders/single", [](const fake_dxtrade::RecordedRequest&) {
        return fake_dxtrade::HttpReply{200, {}, R"({"orderId":"1"})"};
    });
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The floor: the same two posts with the same headers and body, nothing else.
struct BareLoop {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    std::string pre_check_url, order_url, body;

    BareLoop(const std::string& base, const HttpHeaders& common, std::string payload)
        : pre_check_url(base + "/api/prospectiveMetrics/orders/single"),
          order_url(base + "/api/orders/single"),
          body(std::move(payload)) {
        for (const auto& h : common) {
            headers = curl_slist_append(headers, (h.value.empty() ? h.name + ";" : h.name + ": " + h.value).c_str());
        }
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    }
    ~BareLoop() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    }
    bool order() {
        curl_easy_setopt(easy, CURLOPT_URL, pre_check_url.c_str());
        if (curl_easy_perform(easy) != CURLE_OK) return false;
        curl_easy_setopt(easy, CURLOPT_URL, order_url.c_str());
        return curl_easy_perform(easy) == CURLE_OK;
    }
};

}  // namespace

int main() {
    fake_dxtrade::FakeDxTradeServer broker_server;
    fake_dxtrade::FakeDxTradeServer bare_server;
    if (!broker_server.ok() || !bare_server.ok()) {
        std::fprintf(stderr, "fake server: %s\n", broker_server.error().c_str());
        return 1;
    }
    answer_orders(broker_server);
    answer_orders(bare_server);

    // As the terminal runs without a debug log: nobody reads the "[order]" lines.
    halvoran::set_stderr_read_check([] { return false; });
    HttpAgentOptions options;
    options.origin = broker_server.base_url();
    options.user_agent = std::string(kUserAgent);
    DxTradeBrokerFields fields;
    fields.agent = std::make_shared<HttpAgent>(options);
    fields.base_url = broker_server.base_url();
    fields.csrf_token = "bench-csrf";
    fields.tracking_id = "0f3c2a6e-8d1b-4c55-9a7e-2b6d4e1f9c30";
    fields.cookies = {{"JSESSIONID", "bench-session"}, {"lang", "en"}};
    fields.current_account = "BENCH-1";
    fields.order_route = "SMART";
    DxTradeBroker broker(std::move(fields));

    const std::string payload =
        R"({"accountId":"BENCH-1","additionalParameters":{"DXBRO_ROUTING":"SMART"},"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":187.21,"orderSide":"BUY","orderType":"LIMIT","quantity":1,"requestId":"gwt-uid-4821-0f3c2a6e-8d1b-4c55-9a7e-2b6d4e1f9c30","timeInForce":"DAY"})";
    BareLoop bare(bare_server.base_url(),
                  common_headers(bare_server.base_url(), "bench-csrf", "0f3c2a6e-8d1b-4c55-9a7e-2b6d4e1f9c30",
                                 {{"JSESSIONID", "bench-session"}, {"lang", "en"}}),
                  payload);

    Clock::duration broker_time{}, bare_time{};
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        auto t0 = Clock::now();
        for (int i = 0; i < kOrdersPerRound; ++i) {
            if (!broker.place_order("AAPL", "BUY", "LIMIT", 1, 187.21, {}, "DAY", {}, {}).ok()) {
                std::fprintf(stderr, "place_order failed\n");
                return 1;
            }
        }
        auto t1 = Clock::now();
        for (int i = 0; i < kOrdersPerRound; ++i) {
            if (!bare.order()) {
                std::fprintf(stderr, "bare post failed\n");
                return 1;
            }
        }
        auto t2 = Clock::now();
        broker_time += t1 - t0;
        bare_time += t2 - t1;
        ratios.push_back(std::chrono::duration<double>(t1 - t0).count() / std::chrono::duration<double>(t2 - t1).count());
    }
    const double n = kRounds * kOrdersPerRound;
    const double broker_us = std::chrono::duration<double, std::micro>(broker_time).count() / n;
    const double bare_us = std::chrono::duration<double, std::micro>(bare_time).count() / n;
    std::printf("place_order (pre-check + order): %.1f us per order over %zu TCP connection(s)\n", broker_us,
                broker_server.connections_accepted());
    std::printf("bare libcurl, same two posts:    %.1f us per order over %zu TCP connection(s)\n", bare_us,
                bare_server.connections_accepted());
    std::sort(ratios.begin(), ratios.end());
    // The median round is the figure to read on a loaded machine.
    std::printf("ratio: %.2f overall, %.2f median of %d rounds (goal <= 1.20, one connection)\n",
                broker_us / bare_us, ratios[ratios.size() / 2], kRounds);
    return 0;
}
