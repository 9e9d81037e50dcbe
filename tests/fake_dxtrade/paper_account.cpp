#include "fake_dxtrade/paper_account.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace fake_dxtrade {

namespace {

struct PaperInstrument {
    const char* id;
    const char* symbol;
    const char* description;
    double price;
};

constexpr PaperInstrument kInstruments[] = {
    {"1001", "AAPL", "Apple Inc.", 187.20},
    {"1002", "MSFT", "Microsoft Corp.", 411.50},
    {"1003", "TSLA", "Tesla Inc.", 242.10},
};

std::string money(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

std::string account_json() {
    return std::string("{\"id\":\"") + kPaperAccountId +
           "\",\"accountCode\":\"DEMO1\",\"paperMoney\":true,\"cashType\":\"MARGIN\","
           "\"tradeAssetTypes\":[\"STOCK\"],\"currency\":\"USD\"}";
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string account_id_json() { return std::string("\"") + kPaperAccountId + "\""; }

}  // namespace

std::vector<std::string> paper_snapshot_frames() {
    const std::string acc = account_id_json();
    std::vector<std::string> frames;
    frames.push_back(atmosphere_frame({envelope(
        "ACCOUNTS", "null",
        "{\"currentAccount\":" + account_json() + ",\"availableAccounts\":[" + account_json() + "]}")}));
    frames.push_back(atmosphere_frame({envelope(
        "ACCOUNT_METRICS", acc,
        "{\"allMetrics\":{\"availableFunds\":48250.00,\"openPl\":312.40,\"equity\":100312.40,"
        "\"initialMargin\":26031.00,\"maintenanceMargin\":13015.50,\"netLiquidation\":100312.40,"
        "\"cashWithoutLoan\":51749.00,\"stockBuyingPower\":96500.00,\"settledFunds\":51749.00,"
        "\"dayClosedPl\":-45.10,\"dayNetPl\":267.30,\"dayOpenPl\":312.40}}")}));
    std::string instruments = "[";
    for (const auto& i : kInstruments) {
        if (instruments.size() > 1) instruments += ",";
        instruments += std::string("{\"id\":") + i.id + ",\"symbol\":\"" + i.symbol + "\",\"description\":\"" +
                       i.description +
                       "\",\"type\":\"STOCK\",\"currency\":\"USD\",\"precision\":2,\"priceIncrement\":0.01,"
                       "\"lotSize\":1,\"multiplier\":1}";
    }
    instruments += "]";
    frames.push_back(atmosphere_frame({envelope("INSTRUMENTS", "null", instruments)}));
    const std::int64_t t = now_ms();
    frames.push_back(atmosphere_frame({envelope(
        "POSITIONS", acc,
        std::string("[{\"uid\":\"P-1\",\"accountId\":") + acc +
            ",\"positionKey\":{\"instrumentId\":\"1001\",\"positionCode\":\"PC-1001\"},\"quantity\":100,"
            "\"cost\":18410.00,\"costBasis\":184.10,\"openCost\":18410.00,\"marginRate\":0.5,\"time\":" +
            std::to_string(t - 86400000) + ",\"modifiedTime\":" + std::to_string(t - 3600000) +
            ",\"symbol\":\"AAPL\"},"
            "{\"uid\":\"P-2\",\"accountId\":" + acc +
            ",\"positionKey\":{\"instrumentId\":\"1003\",\"positionCode\":\"PC-1003\"},\"quantity\":-20,"
            "\"cost\":-4890.00,\"costBasis\":244.50,\"openCost\":-4890.00,\"marginRate\":0.5,\"time\":" +
            std::to_string(t - 7200000) + ",\"modifiedTime\":" + std::to_string(t - 600000) +
            ",\"symbol\":\"TSLA\"}]")}));
    frames.push_back(atmosphere_frame({envelope("ORDERS", acc, paper_orders_json())}));
    frames.push_back(paper_quote_frame(0));
    return frames;
}

std::string paper_orders_json() {
    const std::int64_t t = now_ms();
    return std::string("[{\"orderId\":\"O-5001\",\"orderCode\":\"DEMO-5001\",\"version\":1,\"type\":\"LIMIT\","
           "\"instrument\":\"MSFT\",\"status\":\"WORKING\",\"finalStatus\":false,\"side\":\"BUY\","
           "\"timeInForce\":\"GTC\",\"orderChainId\":\"O-5001\",\"quantity\":10,\"limitPrice\":405.00,"
           "\"filledQuantity\":0,\"remainingQuantity\":10,\"legCount\":1,\"legs\":[{\"instrument\":"
           "\"MSFT\",\"positionEffect\":\"OPENING\",\"price\":405.00,\"legRatio\":1,\"quantity\":10,"
           "\"filledQuantity\":0,\"remainingQuantity\":10}],\"createdTime\":") +
           std::to_string(t - 1800000) + ",\"modifiedTime\":" + std::to_string(t - 1800000) + "}]";
}

std::string paper_quote_frame(std::size_t n) {
    std::string body = "[";
    const std::int64_t t = now_ms();
    std::size_t k = 0;
    for (const auto& i : kInstruments) {
        // A slow swing, different for each symbol, so the quote line visibly moves.
        const double mid = i.price * (1.0 + 0.002 * std::sin(0.3 * static_cast<double>(n) + static_cast<double>(k++)));
        if (body.size() > 1) body += ",";
        body += std::string("{\"symbol\":\"") + i.symbol + "\",\"bid\":" + money(mid - 0.01) +
                ",\"ask\":" + money(mid + 0.01) + ",\"markPrice\":" + money(mid) + ",\"date\":" + std::to_string(t) +
                "}";
    }
    body += "]";
    return atmosphere_frame({envelope("QUOTE", "null", body)});
}

void serve_paper_account(FakeDxTradeServer& server) {
    WsScript script;
    for (auto& frame : paper_snapshot_frames()) script.steps.push_back(WsStep::text(std::move(frame)));
    server.set_default_ws_script(std::move(script));
}

}  // namespace fake_dxtrade
