// A recorded-style mix of dxTrade stream frames, from frame text to events
// applied to a TradingState, beside nlohmann parsing the same JSON texts
// alone. The parse is the floor: each extra copy of a body shows here.
//
// Then a hostile frame of parts {"\"| at three sizes, each twice the last,
// beside the same parts found by memchr and each read alone: the frame's
// reading should double with its size, as the floor's does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dxtrade/events.hpp"
#include "dxtrade/frame.hpp"
#include "dxtrade/message_reader.hpp"
#include "halvoran/trading_state.hpp"
#include "bench_smoke.hpp"

namespace {

using halvoran::TradingState;

// Builds one order object: the id is 100000 + i and the instrument cycles through 20 symbols, so i
// = 23 gives orderId 100023, orderCode C100023 and instrument SYM3 on the order and its one leg.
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

// Each i gives its own uid, instrumentId (5000 + i), positionCode and symbol, so ten calls give
// ten distinct positions.
std::string position_json(int i) {
    return R"({"uid":"P)" + std::to_string(i) + R"(","accountId":"ACC1","positionKey":{"instrumentId":)" +
           std::to_string(5000 + i) + R"(,"positionCode":"PC)" + std::to_string(i) +
           R"("},"quantity":200,"cost":30050.5,"costBasis":150.25,"openCost":30050.5,"marginRate":0.25,)"
           R"("time":1704164645678,"modifiedTime":1704164645999,"userLogin":"trader","symbol":"SYM)" +
           std::to_string(i) + R"("})";
}

// std::to_string prints a double with six decimals: price 150.0 gives bid 150.000000, ask
// 150.010000 and markPrice 150.005000.
std::string quote_json(int i, double price) {
    return R"({"symbol":"SYM)" + std::to_string(i) + R"(","bid":)" + std::to_string(price) + R"(,"ask":)" +
           std::to_string(price + 0.01) + R"(,"markPrice":)" + std::to_string(price + 0.005) +
           R"(,"date":1704164645678})";
}

// Puts a comma before every item but the first; n = 0 gives "[]".
std::string list(int n, std::string (*one)(int)) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
        if (i) out += ',';
        out += one(i);
    }
    return out + "]";
}

// The body is pasted unquoted, so it must already be JSON text.
std::string envelope(const std::string& type, const std::string& body) {
    return R"({"type":")" + type + R"(","accountId":"ACC1","body":)" + body + "}";
}

// json_texts holds each envelope once, in frame order, so the parse-alone floor parses exactly the
// JSON the frames carry.
struct Mix {
    std::vector<std::string> frames;
    std::vector<std::string> json_texts;  // the envelopes inside the frames
};

Mix recorded_mix() {
    Mix mix;
    // Writes each envelope as its byte length, a bar, then the text, and joins messages with a
    // further bar: envelopes of 12 and 30 bytes give "12|…|30|…".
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
    // Twenty frames of three QUOTE messages, each holding two quotes: q gives SYM0 to SYM2 and q +
    // 3 gives SYM3 to SYM5, so six symbols in all, their prices moving 0.01 per burst.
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
    // Five frames holding a one-byte message; they add nothing to json_texts. The mix has 3 + 20 +
    // 5 = 28 frames and 63 JSON texts.
    for (int beat = 0; beat < 5; ++beat) mix.frames.push_back("1|X");
    return mix;
}

// Built on the first call and shared by both benchmarks, so both read the same texts.
const Mix& mix() {
    static const Mix m = recorded_mix();
    return m;
}

// Applies account ACC1, the account every envelope names, before any frame is applied.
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
    // Counts 28 frames per iteration even though it parses 63 texts, so its items_per_second has
    // the same unit as BM_FramesToState's and print_ratio can divide the two.
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * mix().frames.size()));
}
BENCHMARK(BM_ParseAlone);

void BM_FramesToState(benchmark::State& st) {
    // The state lives across every iteration, so the check below runs on what the repeated mix has
    // left in it.
    TradingState s = state_with_account();
    for (auto _ : st) {
        for (const auto& frame : mix().frames) {
            auto parsed = halvoran::dxtrade::parse_ws_frame(frame);
            for (auto& m : parsed.messages) halvoran::dxtrade::apply_stream_message(s, std::move(m));
        }
        // Keeps the applied orders observable so the loop cannot be dropped.
        benchmark::DoNotOptimize(s.orders.data());
    }
    // A mix that stopped reaching the state would time nothing.
    if (s.orders.size() != 50 || s.positions.size() != 10 || s.quotes.size() != 6 || !s.metrics) {
        st.SkipWithError("the mix did not reach the trading state");
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * mix().frames.size()));
}
BENCHMARK(BM_FramesToState);

// Each part fails to read, starts with "{" and ends inside a string
// however a scan enters it.
const std::int64_t kHostileParts = halvoran::bench::smoke_run() ? 500 : 40'000;
// A full run repeats each size seven times so the minimum and the median can differ; a smoke run
// does one.
const int kHostileRepetitions = halvoran::bench::smoke_run() ? 1 : 7;

// Each part is five bytes, so 40,000 parts make a 200,000-byte frame, the figure print_hostile
// shows as 200 KB.
std::string hostile_frame(std::int64_t parts) {
    std::string frame;
    for (std::int64_t i = 0; i < parts; ++i) frame += R"({"\"|)";
    return frame;
}

void BM_HostileFrame(benchmark::State& st) {
    // Built before the timed loop, so only parse_ws_frame is measured.
    const std::string frame = hostile_frame(st.range(0));
    for (auto _ : st) {
        auto parsed = halvoran::dxtrade::parse_ws_frame(frame);
        benchmark::DoNotOptimize(parsed.messages.data());
    }
}
// The three sizes are 1, 2 and 4 times kHostileParts, e.g. 40,000, 80,000 and 160,000 parts.
BENCHMARK(BM_HostileFrame)
    ->Arg(kHostileParts)
    ->Arg(2 * kHostileParts)
    ->Arg(4 * kHostileParts)
    ->Repetitions(kHostileRepetitions)
    ->Unit(benchmark::kMillisecond);

void BM_HostilePartsAlone(benchmark::State& st) {
    const std::string frame = hostile_frame(st.range(0));
    for (auto _ : st) {
        const char* at = frame.data();
        const char* const end = frame.data() + frame.size();
        // Splits at every bar and reads each four-byte piece alone. Because the frame ends with a
        // bar, the last step leaves at equal to end and no empty piece is read.
        while (at < end) {
            const void* bar = std::memchr(at, '|', static_cast<std::size_t>(end - at));
            const char* stop = bar ? static_cast<const char*>(bar) : end;
            auto message = halvoran::dxtrade::read_ws_message(std::string_view(at, static_cast<std::size_t>(stop - at)));
            benchmark::DoNotOptimize(message);
            at = stop + 1;
        }
    }
}
BENCHMARK(BM_HostilePartsAlone)
    ->Arg(kHostileParts)
    ->Arg(2 * kHostileParts)
    ->Arg(4 * kHostileParts)
    ->Repetitions(kHostileRepetitions)
    ->Unit(benchmark::kMillisecond);

// The vector must not be empty.
double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Takes a copy to sort. For an even count it returns the upper middle value; seven values give
// index 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Keeps the frame rates and the hostile frame's times so the ratios can be
// printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Prints the table first, then records. The rate is stored under the full run name. Timing
    // rows are stored under the function name and the run's argument, one per-iteration wall time
    // per repetition. Aggregate rows, errored runs and benchmarks without an argument are skipped.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
            if (run.run_type == Run::RT_Iteration && !run.run_name.args.empty() && run.iterations > 0 &&
                !run.error_occurred) {
                seconds_[run.run_name.function_name][std::stoll(run.run_name.args)].push_back(
                    run.real_accumulated_time / static_cast<double>(run.iterations));
            }
        }
    }
    void print_hostile() const {
        const auto frame = seconds_.find("BM_HostileFrame");
        const auto alone = seconds_.find("BM_HostilePartsAlone");
        // Needs all three sizes of the frame benchmark. The map is ordered by part count, so begin
        // is the smallest size and rbegin the largest.
        if (frame == seconds_.end() || alone == seconds_.end() || frame->second.size() != 3) return;
        std::printf("hostile frame, parts {\"\\\"| (ms per frame, min / median):\n");
        for (const auto& [parts, times] : frame->second) {
            const auto& floor = alone->second.at(parts);
            // The KB column is parts * 5 / 1000, e.g. 80,000 parts give 400.
            std::printf("  %7lld parts (%4lld KB): frame %8.2f / %8.2f, parts read alone %8.2f / %8.2f, ratio %.2f / %.2f\n",
                        static_cast<long long>(parts), static_cast<long long>(parts * 5 / 1000), 1e3 * minimum(times),
                        1e3 * median(times), 1e3 * minimum(floor), 1e3 * median(floor), minimum(times) / minimum(floor),
                        median(times) / median(floor));
        }
        const auto& small = frame->second.begin()->second;
        const auto& large = frame->second.rbegin()->second;
        const auto& small_floor = alone->second.begin()->second;
        const auto& large_floor = alone->second.rbegin()->second;
        // A read that grows linearly gives about 4 from the smallest to the largest size; a
        // quadratic one gives about 16.
        std::printf("  4x size / 1x size: frame %.2f / %.2f, parts read alone %.2f / %.2f (linear: 4; quadratic: 16)\n",
                    minimum(large) / minimum(small), median(large) / median(small),
                    minimum(large_floor) / minimum(small_floor), median(large_floor) / median(small_floor));
    }
    // Prints the frame-to-state rate as a percentage of the parse-alone rate: 10,000 and 6,000
    // frames/s give 60.0 %.
    void print_ratio() const {
        const auto floor = rates_.find("BM_ParseAlone");
        const auto path = rates_.find("BM_FramesToState");
        if (floor == rates_.end() || path == rates_.end() || floor->second <= 0) return;
        std::printf("mix frames/s: parse alone %.0f, frame to state %.0f, ratio %.1f %% (goal >= 50 %%)\n",
                    floor->second, path->second, 100.0 * path->second / floor->second);
    }

private:
    // Items per second by run name; a later run with the same name replaces the earlier one.
    std::map<std::string, double> rates_;
    // Function name, then part count, then seconds per iteration for each repetition.
    std::map<std::string, std::map<long long, std::vector<double>>> seconds_;
};

}  // namespace

// Runs with its own main so the reporter can collect during the run and print its ratios after the
// table.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio();
    reporter.print_hostile();
    benchmark::Shutdown();
    return 0;
}
