// place_order on one DxTradeBroker against the fake dxTrade server on
// loopback, beside two bare libcurl loops that make the same two posts
// (pre-check and order) with the same body: one on a single kept-alive easy
// handle (the floor), one taking a fresh easy handle per request over a
// share, as the agent does (the second floor). The second floor's ratio to
// the first is the price of the fresh handle; the broker's ratio to the
// second is what the agent adds besides. Rounds rotate among the three so
// machine load hits all alike. The goal is at most 1.2 times the floor's
// time per order, over one TCP connection for the whole run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "dxtrade/dxtrade_broker.hpp"
#include "dxtrade/rest_support.hpp"
#include "bench_smoke.hpp"
#include "halvoran/text.hpp"
#include "fake_dxtrade/fake_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace halvoran::dxtrade;

const int kRounds = halvoran::bench::smoke_run() ? 3 : 40;
const int kOrdersPerRound = halvoran::bench::smoke_run() ? 5 : 50;

void answer_orders(fake_dxtrade::FakeDxTradeServer& server) {
    server.route("POST", "/api/prospectiveMetrics/orders/single", [](const fake_dxtrade::RecordedRequest&) {
        return fake_dxtrade::HttpReply{200, {}, R"({"resultingBP":1000.0,"estimatedBPEffect":-1.0})"};
    });
    server.route("POST", "/api/orders/single", [](const fake_dxtrade::RecordedRequest&) {
        return fake_dxtrade::HttpReply{200, {}, R"({"orderId":"1"})"};
    });
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// What both bare loops post: the broker's two URLs, headers and body.
struct Posts {
    curl_slist* headers = nullptr;
    std::string pre_check_url, order_url, body;

    Posts(const std::string& base, const HttpHeaders& common, std::string payload)
        : pre_check_url(base + "/api/prospectiveMetrics/orders/single"),
          order_url(base + "/api/orders/single"),
          body(std::move(payload)) {
        for (const auto& h : common) {
            headers = curl_slist_append(headers, (h.value.empty() ? h.name + ";" : h.name + ": " + h.value).c_str());
        }
        headers = curl_slist_append(headers, "Expect:");
    }
    Posts(const Posts&) = delete;
    Posts& operator=(const Posts&) = delete;
    ~Posts() { curl_slist_free_all(headers); }

    void set_up(CURL* easy) const {
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    }
};

// The floor: the same two posts with the same headers and body, nothing else.
struct BareLoop : Posts {
    CURL* easy = curl_easy_init();

    BareLoop(const std::string& base, const HttpHeaders& common, std::string payload)
        : Posts(base, common, std::move(payload)) {
        set_up(easy);
    }
    ~BareLoop() { curl_easy_cleanup(easy); }
    bool order() {
        curl_easy_setopt(easy, CURLOPT_URL, pre_check_url.c_str());
        if (curl_easy_perform(easy) != CURLE_OK) return false;
        curl_easy_setopt(easy, CURLOPT_URL, order_url.c_str());
        return curl_easy_perform(easy) == CURLE_OK;
    }
};

// The second floor: the same posts, each on an easy handle of its own that
// finds the kept-alive connection through a share, run on one kept multi
// handle as the agent runs them (curl_easy_perform would make a multi
// handle, with its wake-up sockets, for every fresh easy handle).
struct FreshHandleLoop : Posts {
    CURLSH* share = curl_share_init();
    CURLM* multi = curl_multi_init();

    FreshHandleLoop(const std::string& base, const HttpHeaders& common, std::string payload)
        : Posts(base, common, std::move(payload)) {
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~FreshHandleLoop() {
        curl_multi_cleanup(multi);
        curl_share_cleanup(share);
    }
    bool post(const std::string& url) {
        CURL* easy = curl_easy_init();
        if (easy == nullptr) return false;
        curl_easy_setopt(easy, CURLOPT_SHARE, share);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        set_up(easy);
        bool ok = curl_multi_add_handle(multi, easy) == CURLM_OK;
        int running = 1;
        while (ok && running > 0) {
            ok = curl_multi_perform(multi, &running) == CURLM_OK;
            if (ok && running > 0) ok = curl_multi_poll(multi, nullptr, 0, 1000, nullptr) == CURLM_OK;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) ok = ok && msg->data.result == CURLE_OK;
        }
        curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
        return ok;
    }
    bool order() { return post(pre_check_url) && post(order_url); }
};

struct Ratios {
    std::vector<double> rounds;
    void add(Clock::duration a, Clock::duration b) {
        rounds.push_back(std::chrono::duration<double>(a).count() / std::chrono::duration<double>(b).count());
    }
    double min() const { return *std::min_element(rounds.begin(), rounds.end()); }
    double median() {
        std::sort(rounds.begin(), rounds.end());
        return rounds[rounds.size() / 2];
    }
};

}  // namespace

int main() {
    fake_dxtrade::FakeDxTradeServer broker_server;
    fake_dxtrade::FakeDxTradeServer bare_server;
    fake_dxtrade::FakeDxTradeServer fresh_server;
    if (!broker_server.ok() || !bare_server.ok() || !fresh_server.ok()) {
        std::fprintf(stderr, "fake server: %s\n", broker_server.error().c_str());
        return 1;
    }
    answer_orders(broker_server);
    answer_orders(bare_server);
    answer_orders(fresh_server);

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
    const auto headers_for = [](const fake_dxtrade::FakeDxTradeServer& server) {
        return common_headers(server.base_url(), "bench-csrf", "0f3c2a6e-8d1b-4c55-9a7e-2b6d4e1f9c30",
                              {{"JSESSIONID", "bench-session"}, {"lang", "en"}});
    };
    BareLoop bare(bare_server.base_url(), headers_for(bare_server), payload);
    FreshHandleLoop fresh(fresh_server.base_url(), headers_for(fresh_server), payload);

    const auto timed = [](auto&& order) -> std::optional<Clock::duration> {
        const auto t0 = Clock::now();
        for (int i = 0; i < kOrdersPerRound; ++i) {
            if (!order()) return std::nullopt;
        }
        return Clock::now() - t0;
    };
    const auto broker_order = [&] { return broker.place_order("AAPL", "BUY", "LIMIT", 1, 187.21, {}, "DAY", {}, {}).ok(); };
    const auto bare_order = [&] { return bare.order(); };
    const auto fresh_order = [&] { return fresh.order(); };

    Clock::duration broker_time{}, bare_time{}, fresh_time{};
    Ratios to_floor, to_fresh, fresh_to_floor;
    for (int round = 0; round < kRounds; ++round) {
        // Each of the three goes first in turn.
        std::optional<Clock::duration> b, f, k;
        for (int slot = 0; slot < 3; ++slot) {
            switch ((round + slot) % 3) {
                case 0: b = timed(broker_order); break;
                case 1: f = timed(fresh_order); break;
                default: k = timed(bare_order); break;
            }
        }
        if (!b || !f || !k) {
            std::fprintf(stderr, "%s failed\n", !b ? "place_order" : !f ? "fresh-handle post" : "bare post");
            return 1;
        }
        broker_time += *b;
        fresh_time += *f;
        bare_time += *k;
        to_floor.add(*b, *k);
        to_fresh.add(*b, *f);
        fresh_to_floor.add(*f, *k);
    }
    const double n = kRounds * kOrdersPerRound;
    const auto per_order = [n](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
    std::printf("place_order (pre-check + order):      %.1f us per order over %zu TCP connection(s)\n",
                per_order(broker_time), broker_server.connections_accepted());
    std::printf("floor: bare libcurl, one easy handle: %.1f us per order over %zu TCP connection(s)\n",
                per_order(bare_time), bare_server.connections_accepted());
    std::printf("second floor: a fresh handle a post:  %.1f us per order over %zu TCP connection(s)\n",
                per_order(fresh_time), fresh_server.connections_accepted());
    // The median round is the figure to read on a loaded machine.
    std::printf("ratio place_order / floor:         %.2f min, %.2f median of %d rounds (goal <= 1.20)\n",
                to_floor.min(), to_floor.median(), kRounds);
    std::printf("ratio second floor / floor:        %.2f min, %.2f median (the fresh handle's cost)\n",
                fresh_to_floor.min(), fresh_to_floor.median());
    std::printf("ratio place_order / second floor:  %.2f min, %.2f median (the agent's own cost)\n",
                to_fresh.min(), to_fresh.median());
    return 0;
}
