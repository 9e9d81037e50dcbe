/*
 * Builds the JSON text of a scripted paper account and wraps each message in an Atmosphere frame
 * through envelope and atmosphere_frame. paper_snapshot_frames yields, in order, accounts,
 * metrics, instruments, positions, orders and the step-0 quotes. serve_paper_account turns those
 * frames into text steps of the server's default WebSocket script. Timestamps are read from the
 * wall clock each time a text is built, so repeated calls carry different times. Positions and
 * orders beyond the fixed ones take their symbols, ids and prices from their index.
 */
#include "fake_dxtrade/paper_account.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace fake_dxtrade {

namespace {

// price is the mid each quote frame swings around; id is inserted into the instrument JSON
// unquoted, as a number.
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

// Two decimals, rounded by snprintf: 187.2 gives "187.20", 411.505 may give either neighbour.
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

// Wall clock rather than steady_clock, so the times in the JSON are milliseconds since the Unix
// epoch.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The account id as a quoted JSON string, ready for envelope and for a position's accountId.
std::string account_id_json() { return std::string("\"") + kPaperAccountId + "\""; }

// acc, quantity, cost and cost_basis are spliced in as JSON text without quotes, so callers pass
// valid JSON. openCost repeats cost, and positionCode is "PC-" plus the instrument id.
std::string position_json(const std::string& acc, const std::string& uid, const std::string& instrument_id,
                          const std::string& quantity, const std::string& cost, const std::string& cost_basis,
                          std::int64_t time, std::int64_t modified, const std::string& symbol) {
    return "{\"uid\":\"" + uid + "\",\"accountId\":" + acc + ",\"positionKey\":{\"instrumentId\":\"" + instrument_id +
           "\",\"positionCode\":\"PC-" + instrument_id + "\"},\"quantity\":" + quantity + ",\"cost\":" + cost +
           ",\"costBasis\":" + cost_basis + ",\"openCost\":" + cost + ",\"marginRate\":0.5,\"time\":" +
           std::to_string(time) + ",\"modifiedTime\":" + std::to_string(modified) + ",\"symbol\":\"" + symbol + "\"}";
}

// Generated instruments of a large account: G0000, G0001, ...
std::string generated_symbol(std::size_t n) {
    char buf[16];
    // n % 10000 keeps the name at four digits: 12345 gives "G2345".
    std::snprintf(buf, sizeof buf, "G%04zu", n % 10000);
    return buf;
}

// Order n gets id O-(6001+n), so n=1 gives O-6002. Its symbol is G(n%500), so n=501 reuses G0001.
// Its limit price is 20 + (n%800)*0.25, so n=3 gives 20.75. It was created n seconds before the
// point 30 minutes ago and modified at that point.
std::string generated_order_json(std::size_t n, std::int64_t t) {
    const std::string id = "O-" + std::to_string(6001 + n);
    const std::string symbol = generated_symbol(n % 500);
    const std::string price = money(20.0 + static_cast<double>(n % 800) * 0.25);
    return "{\"orderId\":\"" + id + "\",\"orderCode\":\"DEMO-" + std::to_string(6001 + n) +
           "\",\"version\":1,\"type\":\"LIMIT\",\"instrument\":\"" + symbol +
           "\",\"status\":\"WORKING\",\"finalStatus\":false,\"side\":\"BUY\",\"timeInForce\":\"GTC\","
           "\"orderChainId\":\"" + id + "\",\"quantity\":10,\"limitPrice\":" + price +
           ",\"filledQuantity\":0,\"remainingQuantity\":10,\"legCount\":1,\"legs\":[{\"instrument\":\"" + symbol +
           "\",\"positionEffect\":\"OPENING\",\"price\":" + price +
           ",\"legRatio\":1,\"quantity\":10,\"filledQuantity\":0,\"remainingQuantity\":10}],\"instruments\":{\"" +
           symbol + "\":{\"id\":" + std::to_string(3000 + n % 500) + ",\"symbol\":\"" + symbol +
           "\",\"description\":\"Generated instrument " + symbol +
           "\",\"type\":\"STOCK\",\"currency\":\"USD\",\"precision\":2,\"priceIncrement\":0.01,\"lotSize\":1,"
           "\"multiplier\":1}},\"createdTime\":" + std::to_string(t - 1800000 - static_cast<std::int64_t>(n) * 1000) +
           ",\"modifiedTime\":" + std::to_string(t - 1800000) + "}";
}

}  // namespace

std::vector<std::string> paper_snapshot_frames(const PaperAccountSize& size) {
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
        // Size above 1 means something follows the "[", so the comma goes only between entries.
        if (instruments.size() > 1) instruments += ",";
        instruments += std::string("{\"id\":") + i.id + ",\"symbol\":\"" + i.symbol + "\",\"description\":\"" +
                       i.description +
                       "\",\"type\":\"STOCK\",\"currency\":\"USD\",\"precision\":2,\"priceIncrement\":0.01,"
                       "\"lotSize\":1,\"multiplier\":1}";
    }
    instruments += "]";
    frames.push_back(atmosphere_frame({envelope("INSTRUMENTS", "null", instruments)}));
    const std::int64_t t = now_ms();
    // P-1 (AAPL) is always present, even when size.positions is 0. P-2 (a TSLA short) comes only
    // when more than one position is asked for.
    std::string positions = "[" + position_json(acc, "P-1", "1001", "100", "18410.00", "184.10", t - 86400000,
                                                t - 3600000, "AAPL");
    if (size.positions > 1) {
        positions += "," + position_json(acc, "P-2", "1003", "-20", "-4890.00", "244.50", t - 7200000, t - 600000, "TSLA");
    }
    // Generated positions start at n=2 as P-3, with instrument id 3000+n, symbol
    // generated_symbol(n) and quantity 10 + n%90 (n=95 gives 15).
    for (std::size_t n = 2; n < size.positions; ++n) {
        positions += "," + position_json(acc, "P-" + std::to_string(n + 1), std::to_string(3000 + n),
                                         std::to_string(10 + n % 90), "1000.00", "100.00", t - 86400000, t - 600000,
                                         generated_symbol(n));
    }
    positions += "]";
    frames.push_back(atmosphere_frame({envelope("POSITIONS", acc, positions)}));
    frames.push_back(atmosphere_frame({envelope("ORDERS", acc, paper_orders_json(size.orders))}));
    // The first quotes use step 0; main's loop continues from step 1.
    frames.push_back(paper_quote_frame(0));
    return frames;
}

std::string paper_orders_json(std::size_t orders) {
    const std::int64_t t = now_ms();
    std::string out = std::string("[{\"orderId\":\"O-5001\",\"orderCode\":\"DEMO-5001\",\"version\":1,\"type\":\"LIMIT\","
           "\"instrument\":\"MSFT\",\"status\":\"WORKING\",\"finalStatus\":false,\"side\":\"BUY\","
           "\"timeInForce\":\"GTC\",\"orderChainId\":\"O-5001\",\"quantity\":10,\"limitPrice\":405.00,"
           "\"filledQuantity\":0,\"remainingQuantity\":10,\"legCount\":1,\"legs\":[{\"instrument\":"
           "\"MSFT\",\"positionEffect\":\"OPENING\",\"price\":405.00,\"legRatio\":1,\"quantity\":10,"
           "\"filledQuantity\":0,\"remainingQuantity\":10}],\"createdTime\":") +
           std::to_string(t - 1800000) + ",\"modifiedTime\":" + std::to_string(t - 1800000) + "}";
    // The count includes the fixed O-5001, so orders of 0 or 1 give only that order; generated
    // ones start at n=1.
    for (std::size_t n = 1; n < orders; ++n) out += "," + generated_order_json(n, t);
    return out + "]";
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

// Every step has zero delay, so the snapshot goes out back to back right after the handshake. This
// replaces any earlier default, while scripts queued with add_ws_script still come first.
void serve_paper_account(FakeDxTradeServer& server, const PaperAccountSize& size) {
    WsScript script;
    for (auto& frame : paper_snapshot_frames(size)) script.steps.push_back(WsStep::text(std::move(frame)));
    server.set_default_ws_script(std::move(script));
}

}  // namespace fake_dxtrade
