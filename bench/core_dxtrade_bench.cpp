// A recorded-style mix of dxTrade stream frames, from frame text to events
// applied to a TradingState, beside nlohmann parsing the same JSON texts
// alone. The parse is the floor: each extra copy of a body shows here.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dxtrade/events.hpp"
#include "dxtrade/frame.hpp"
#include "halvoran/trading_state.hpp"

namespace {

using halvoran::TradingState;

std::string order_json(int i) {
    const std::string id = std::to_string(100000 + i);
    return R"({"account":"ACC1","orderId":)" + id + R"(,"orderCode":"C)" + id +
           R"(","version":3,"clientOrderId":"gwt-uid-1234-)" + id +
           R"(","actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":"SYM)" + std::to_string(i % 20) +
           R"(","status":"WORKING","finalStatus":false,"side":"BUY","tif":"DAY","legs":[{"instrument":"SYM)" +
           std::to_string(i % 20) +
           R"(","positionEffect":"OPENING","price":150.25,"legRatio":1,"quantity":100,"filledQuantity":0,)"
           R"("remainingQuantity":100,"averagePrice":0}],"quantity":100,"limitPrice":150.25,"filledQuantity":0,)"
           R"("remainingQuantity":100,"timeInForce":"DAY","createdTime":1704164645678,"modifiedTime":1704164645999})";
}

std::string position_json(int i) {
    return R"({"uid":"P)" + std::to_string(i) + R"(","accountId":"ACC1","positionKey":{"instrumentId":)" +
           std::to_string(5000 + i) + R"(,"positionCode":"PC)" + std::to_string(i) +
           R"("},"quantity":200,"cost":30050.5,"costBasis":150.25,"openCost":30050.5,"marginRate":0.25,)"
           R"("time":1704164645678,"modifiedTime":1704164645999,"userLogin":"trader","symbol":"SYM)" +
           std::to_string(i) + R"("})";
}

std::string quote_json(int i, double price) {
    return R"({"symbol":"SYM)" + std::to_string(i) + R"(","bid":)" + std::to_string(price) + R"(,"ask":)" +
           std::to_string(price + 0.01) + R"(,"markPrice":)" + std::to_string(price + 0.005) +
           R"(,"date":1704164645678})";
}

std::string list(int n, std::string (*one)(int)) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
        if (i) out += ',';
        out += one(i);
    }
    return out + "]";
}

std::string envelope(const std::string& type, const std::string& body) {
    return R"({"type":")" + type + R"(","accountId":"ACC1","body":)" + body + "}";
}

struct Mix {
    std::vector<std::string> frames;
    std::vector<std::string> json_texts;  // the envelopes inside the frames
};

Mix recorded_mix() {
    Mix mix;
    auto add = [&](std::vector<std::string> envelopes) {
        std::string frame;
        for (const auto& e : envelopes) {
            if (!frame.empty()) frame += '|';
            frame += std::to_string(e.size());
            frame += '|';
            frame += e;
            mix.json_texts.push_back(e);
        }
        mix.frames.push_back(frame);
    };
    add({envelope("ORDERS", list(50, order_json))});
    add({envelope("POSITIONS", list(10, position_json))});
    add({envelope("ACCOUNT_METRICS",
                  R"({"allMetrics":{"availableFunds":100000.5,"openPl":-250.25,"equity":125000.75,)"
                  R"("initialMargin":5000,"maintenanceMargin":4000,"netLiquidation":125000.75,)"
                  R"("cashWithoutLoan":90000,"stockBuyingPower":400000,"settledFunds":80000,)"
                  R"("dayClosedPl":120.5,"dayNetPl":-130.25,"dayOpenPl":-250.75}})")});
    for (int burst = 0; burst < 20; ++burst) {
        std::vector<std::string> quotes;
        for (int q = 0; q < 3; ++q) {
            std::string body = "[";
            body += quote_json(q, 150.0 + burst * 0.01 + q);
            body += ',';
            body += quote_json(q + 3, 20.0 + burst * 0.01);
            body += ']';
            quotes.push_back(envelope("QUOTE", body));
        }
        add(quotes);
    }
    for (int beat = 0; beat < 5; ++beat) mix.frames.push_back("1|X");
    return mix;
}

const Mix& mix() {
    static const Mix m = recorded_mix();
    return m;
}

TradingState state_with_account() {
    TradingState s = TradingState::empty();
    halvoran::Account a;
    a.id = "ACC1";
    a.paper_money = true;
    s.apply(halvoran::BrokerEvent::Accounts{a, {a}});
    return s;
}

void BM_ParseAlone(benchmark::State& st) {
    for (auto _ : st) {
        for (const auto& text : mix().json_texts) {
            auto v = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(v);
        }
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * mix().frames.size()));
}
BENCHMARK(BM_ParseAlone);

void BM_FramesToState(benchmark::State& st) {
    TradingState s = state_with_account();
    for (auto _ : st) {
        for (const auto& frame : mix().frames) {
            auto parsed = halvoran::dxtrade::parse_ws_frame(frame);
            for (auto& m : parsed.messages) halvoran::dxtrade::apply_stream_message(s, std::move(m));
        }
        benchmark::DoNotOptimize(s.orders.data());
    }
    // A mix that stopped reaching the state would time nothing.
    if (s.orders.size() != 50 || s.positions.size() != 10 || s.quotes.size() != 6 || !s.metrics) {
        st.SkipWithError("the mix did not reach the trading state");
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * mix().frames.size()));
}
BENCHMARK(BM_FramesToState);

// Keeps the frame rates so the ratio can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
        }
    }
    void print_ratio() const {
        const auto floor = rates_.find("BM_ParseAlone");
        const auto path = rates_.find("BM_FramesToState");
        if (floor == rates_.end() || path == rates_.end() || floor->second <= 0) return;
        std::printf("mix frames/s: parse alone %.0f, frame to state %.0f, ratio %.1f %% (goal >= 50 %%)\n",
                    floor->second, path->second, 100.0 * path->second / floor->second);
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio();
    benchmark::Shutdown();
    return 0;
}
