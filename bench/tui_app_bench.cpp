// Passes of the event loop with a large account (200 positions, 10,000
// orders, 200x60), measured against one sort of the orders in the same run:
// a pass with nothing new, a redraw with unchanged orders, a pass right after
// an Orders event that changes one order, and a key press to its broker call.
// The summary at the end gives each figure beside its floor, the ratio and
// the goal.

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "halvoran/app/app.hpp"
#include "halvoran/app/event_loop.hpp"
#include "halvoran/app/main_keys.hpp"
#include "halvoran/channel.hpp"
#include "halvoran/tui/console.hpp"
#include "halvoran/tui/headless.hpp"
#include "halvoran/tui/terminal.hpp"

using namespace halvoran;
using namespace halvoran::app;

namespace {

// Positions in the account. Orders take their instrument from `i % kPositions`, so each of the 200
// symbols appears in 10000 / 200 = 50 orders.
constexpr std::size_t kPositions = 200;
// Orders in the first Orders event. Every third one (index divisible by 3) is WORKING, which gives
// 3333 working orders for BM_PassAfterOneOrderChanged and BM_KeyToRequest to choose from.
constexpr std::size_t kOrders = 10000;

// A broker that answers at once, so a key's cost is the program's own.
class NullBroker final : public Broker {
public:
    // Ignores every argument and answers "ok" at once, so no network or parsing cost enters the
    // key-to-request figure.
    Result<std::string> place_order(std::string_view, std::string_view, std::string_view, double,
                                    std::optional<double>, std::optional<double>, std::string_view,
                                    std::optional<std::string_view>, std::optional<std::string_view>) const override {
        return std::string("ok");
    }
    Result<std::string> cancel_order(std::string_view, std::string_view) const override { return std::string("ok"); }
    Result<std::string> close_position(std::string_view, std::string_view) const override {
        return std::string("ok");
    }
    Result<std::vector<SymbolSuggestion>> search_symbols(std::string_view) const override {
        return std::vector<SymbolSuggestion>{};
    }
    Result<Instrument> instrument_details(std::string_view) const override { return Instrument{}; }
    Result<void> switch_account(std::string_view) const override { return {}; }
    Result<void> subscribe_quotes(const std::vector<std::string_view>&) const override { return {}; }
    // Answers with an engaged optional holding an empty list. Under the Broker contract that means
    // "the account has none", not "leave the shown list alone".
    Result<std::optional<std::vector<Position>>> refresh_positions() const override {
        return std::optional<std::vector<Position>>(std::vector<Position>{});
    }
    Result<std::optional<std::vector<Order>>> refresh_orders() const override {
        return std::optional<std::vector<Order>>(std::vector<Order>{});
    }
    std::string_view name() const noexcept override { return "null"; }
    Result<void> request_order_history(std::int64_t, std::int64_t) const override { return {}; }
    Result<void> short_locate_issue(std::string_view, std::int64_t) const override { return {}; }
    Result<void> short_locate_accept(std::string_view) const override { return {}; }
    Result<void> short_locate_decline(std::string_view) const override { return {}; }
    void shutdown() const noexcept override {}
};

// A console of fixed size that counts the bytes a real one would write.
class ByteCounter final : public tui::Backend {
public:
    // Running total over every call since construction. Each benchmark reads the difference across
    // its own loop, never the absolute value.
    std::size_t bytes = 0;
    Result<tui::Size> size() override { return tui::Size{200, 60}; }
    Result<void> draw(std::span<const tui::CellUpdate> updates) override {
        // Counts the length of the text that encode_updates produces for the changed cells. The
        // text itself is thrown away.
        bytes += tui::encode_updates(updates).size();
        return {};
    }
    Result<void> hide_cursor() override {
        // A fixed count per call, added whether or not the cursor was already hidden.
        bytes += 6;
        return {};
    }
    Result<void> show_cursor() override {
        bytes += 6;
        return {};
    }
    Result<void> clear() override {
        bytes += 11;
        return {};
    }
    // Flushing adds no bytes; only draw, hide_cursor, show_cursor and clear move the total.
    Result<void> flush() override { return {}; }
};

// Pads to at least two digits: 7 gives "07" and 42 gives "42", while 123 stays "123".
std::string two(std::size_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Builds the same order for the same index every time, so the changed order in
// BM_PassAfterOneOrderChanged reuses an existing id. For example, i = 5 gives "O5", SYM5, BUY, a
// limit of 50.5, FILLED, a time of T15:15:15Z and a CLOSING leg.
Order make_order(std::size_t i) {
    Order o;
    o.order_id = "O" + std::to_string(i);
    o.order_chain_id = "C" + std::to_string(i);
    o.instrument = "SYM" + std::to_string(i % kPositions);
    o.side = i % 2 ? "BUY" : "SELL";
    o.type = "LIMIT";
    o.quantity = 100;
    o.limit_price = 50.0 + static_cast<double>(i % 100) / 10;
    // When i % 3 is 0 the order is WORKING, otherwise FILLED. The index arithmetic in
    // BM_PassAfterOneOrderChanged and the row search in BM_KeyToRequest both depend on this split.
    o.status = i % 3 ? "FILLED" : "WORKING";
    o.average_price = 50.5;
    o.filled_quantity = 100;
    // Hours run from 10 to 19, minutes from 10 to 59 and seconds from 10 to 58, so every built
    // order falls on the same day. The changed orders in BM_PassAfterOneOrderChanged carry a later
    // day prefix.
    o.transaction_time = "2024-03-01T" + two(10 + i % 10) + ":" + two(10 + i % 50) + ":" + two(10 + i % 49) + "Z";
    OrderLeg leg;
    leg.position_effect = i % 4 == 0 ? "OPENING" : "CLOSING";
    // Exactly one leg per order. Every fourth index opens and the rest close.
    o.legs = std::vector<OrderLeg>{leg};
    return o;
}

// The connected program after its first pass, the focus on either table.
struct Program {
    App app;
    // Declared before terminal, so it is destroyed after the terminal that draws into it.
    ByteCounter console;
    // Held in an optional so it can be created in the constructor body, once console exists.
    std::optional<tui::Terminal> terminal;
    // The input that run_pass reads. pass() queues one time-out in it before each run.
    tui::ScriptedEvents input;
    // The sending end, kept alive so the channel stays open and later Orders events can be fed in.
    Sender<BrokerEvent> events;

    // Hands the orders over as a queued Orders event rather than writing them into the state, so
    // the first pass takes them through the event path. It then sets the selections and runs that
    // first pass, so every benchmark starts from a drawn screen.
    explicit Program(Focus focus) {
        app.broker = std::make_shared<NullBroker>();
        // The receiver moves into app.event_rx, where passes drain it; the sender stays in this
        // object.
        auto [tx, rx] = make_channel<BrokerEvent>();
        events = std::move(tx);
        app.event_rx.emplace(std::move(rx));
        app.state.accounts = {Account{"ACC-1", std::nullopt, std::nullopt, std::nullopt, "USD", true}};
        app.state.current_account = app.state.accounts[0];
        AccountMetrics m;
        m.equity = 125000.25;
        m.open_pl = -431.5;
        m.day_closed_pl = 210;
        app.state.metrics = m;
        for (std::size_t i = 0; i < kPositions; ++i) {
            Position p;
            p.symbol = "SYM" + std::to_string(i);
            p.uid = "uid" + std::to_string(i);
            // Cycles from -3 to 3: i = 0 gives -3, i = 3 gives 0 and i = 6 gives 3. The account
            // therefore holds short, flat and long positions.
            p.quantity = static_cast<double>(i % 7) - 3;
            p.cost = 1000.0 + static_cast<double>(i);
            p.cost_basis = 50.25;
            app.state.positions.push_back(std::move(p));
        }
        std::vector<Order> orders;
        for (std::size_t i = 0; i < kOrders; ++i) orders.push_back(make_order(i));
        (void)events.send(BrokerEvent::Orders{"ACC-1", std::move(orders)});
        Quote q;
        q.bid = 50.1;
        q.ask = 50.2;
        q.last = 50.15;
        // SYM7 is the only symbol with a quote.
        app.state.quotes["SYM7"] = q;
        // The single binding, Alt+1 to limit_buy, which BM_KeyToRequest presses while positions
        // have focus.
        app.config.hotkeys = {HotkeyBinding{"Alt+1", "limit_buy", 1, std::nullopt}};
        app.focus = focus;
        app.positions_table.select(7);
        // Row 5000 of 10000, in the middle of the orders table.
        app.orders_table.select(5000);
        terminal.emplace(tui::Terminal::create(console).value());
        // This pass consumes the queued Orders event and draws a full frame. Benchmarks read
        // console.bytes only after it.
        pass();
    }

    void pass() {
        input.push_timeout();
        auto r = run_pass(app, *terminal, input);
        // A failed pass is reported and timing goes on; nothing is thrown.
        if (!r) std::fprintf(stderr, "pass failed: %s\n", r.error().message().c_str());
    }
};

// Benchmarks cast range(0) to Focus. The summary labels /0 as positions and /1 as orders, so those
// labels follow the enum's values.
const char* focus_name(Focus f) { return f == Focus::Orders ? "orders" : "positions"; }

// The floor: one sort of the 10,000 orders, newest first.
void BM_SortOrders(benchmark::State& state) {
    Program p(Focus::Positions);
    for (auto _ : state) {
        // The pointer list is rebuilt inside the loop, so gathering and allocating are part of the
        // floor as well as the sort.
        std::vector<const Order*> orders;
        orders.reserve(p.app.order_table.size());
        for (const auto& entry : p.app.order_table.entries()) orders.push_back(&entry.second);
        std::stable_sort(orders.begin(), orders.end(),
                         [](const Order* a, const Order* b) { return order_time_newest_first(*a, *b); });
        // Keeps the sorted result alive so the sort cannot be dropped as unused.
        benchmark::DoNotOptimize(orders.data());
    }
}
BENCHMARK(BM_SortOrders)->Unit(benchmark::kMillisecond);

// Nothing arrived: no key, no event, no status change.
void BM_UnchangedPass(benchmark::State& state) {
    Program p(static_cast<Focus>(state.range(0)));
    // Taken after the constructor's full first draw, so only the measured passes count.
    const std::size_t before = p.console.bytes;
    for (auto _ : state) p.pass();
    // kAvgIterations divides the total by the iteration count, giving bytes per pass; the
    // summary's goal for this is 0.
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(p.console.bytes - before),
                                                 benchmark::Counter::kAvgIterations);
    state.SetLabel(focus_name(static_cast<Focus>(state.range(0))));
}
BENCHMARK(BM_UnchangedPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A pass that draws (a key changed the status) while the orders stay as they are.
void BM_RedrawWithUnchangedOrders(benchmark::State& state) {
    Program p(static_cast<Focus>(state.range(0)));
    std::size_t n = 0;
    for (auto _ : state) {
        // The text differs on every iteration ("pass 0", "pass 1", …), so each redraw has changed
        // cells. screen_stale marks the screen for drawing.
        p.app.status = "pass " + std::to_string(n++);
        p.app.screen_stale = true;
        p.pass();
    }
    state.SetLabel(focus_name(static_cast<Focus>(state.range(0))));
}
BENCHMARK(BM_RedrawWithUnchangedOrders)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// An Orders event of one changed order, which moves to the top of the table:
// a working order modified (kind 0), or an order filled (kind 1), which
// changes the realized P&L too.
void BM_PassAfterOneOrderChanged(benchmark::State& state) {
    Program p(static_cast<Focus>(state.range(0)));
    const bool fill = state.range(1) == 1;
    std::size_t n = 0;
    for (auto _ : state) {
        // Orders 3k are the working ones; 3k + 1 close and are filled.
        Order changed = make_order(((n * 7919) % (kOrders / 3)) * 3 + (fill ? 1 : 0));
        // Moves the limit price on every iteration: n = 0 gives 40.00 and n = 57 gives 40.57,
        // repeating every 100 iterations.
        changed.limit_price = 40.0 + static_cast<double>(n % 100) / 100;
        changed.transaction_time = "2024-03-02T" + std::to_string(100000 + n) + "Z";
        ++n;
        (void)p.events.send(BrokerEvent::Orders{"ACC-1", {std::move(changed)}});
        // The pass drains the one-order event sent just before it.
        p.pass();
    }
    state.SetLabel(std::string(focus_name(static_cast<Focus>(state.range(0)))) +
                   (fill ? ", an order filled" : ", a working order modified"));
}
// Each pair is {focus, kind}: focus 0 or 1, kind 0 for a modified working order and 1 for a fill.
BENCHMARK(BM_PassAfterOneOrderChanged)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond);

// From the key to the broker call: x on the orders table, and a hotkey.
void BM_KeyToRequest(benchmark::State& state) {
    // Arg 0 presses x with orders focused; arg 1 presses Alt+1 with positions focused.
    const bool hotkey = state.range(0) == 1;
    Program p(hotkey ? Focus::Positions : Focus::Orders);
    // A working order in the middle of the table, so that x reaches the broker.
    const auto& rows = p.app.order_table.newest_first();
    // Scans forward from the middle row of the newest-first list to the first WORKING order.
    std::size_t row = kOrders / 2;
    while (row < rows.size() && rows[row]->status != "WORKING") ++row;
    p.app.orders_table.select(row);
    const tui::KeyCode code = tui::KeyCode::character(hotkey ? U'1' : U'x');
    const tui::KeyModifiers mods = hotkey ? tui::KeyModifiers::Alt : tui::KeyModifiers::None;
    // Calls handle_main_key repeatedly on the same app. NullBroker answers instantly, so the time
    // is the key handling and request building.
    for (auto _ : state) benchmark::DoNotOptimize(handle_main_key(p.app, code, mods));
    state.SetLabel(hotkey ? "hotkey limit_buy" : "x on an order");
}
BENCHMARK(BM_KeyToRequest)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Keeps each run's CPU time (seconds per iteration) and counters by name.
class Collector final : public benchmark::ConsoleReporter {
public:
    // One benchmark's result: CPU seconds per iteration and its counters by name.
    struct Figure {
        double seconds = 0;
        std::map<std::string, double> counters;
    };
    // Keyed by the full run name, such as "BM_UnchangedPass/0". A later run of the same name
    // replaces the earlier one.
    std::map<std::string, Figure> figures;

    void ReportRuns(const std::vector<Run>& runs) override {
        // The normal console table is still printed before figures are recorded.
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Skips aggregate rows (mean, median and the like when repetitions are used) and runs
            // that reported an error.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            Figure f;
            // The adjusted CPU time is in the run's own unit. Dividing by that unit's multiplier
            // gives seconds: 2.5 in milliseconds divided by 1000 is 0.0025 s.
            f.seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            for (const auto& [name, counter] : run.counters) f.counters[name] = counter.value;
            figures[run.benchmark_name()] = f;
        }
    }
};

// Prints nothing when the sort figure is absent (for example, filtered out), because every ratio
// divides by it.
void summary(const Collector& c) {
    const auto find = [&](const std::string& name) -> const Collector::Figure* {
        const auto it = c.figures.find(name);
        return it == c.figures.end() ? nullptr : &it->second;
    };
    const auto* sort = find("BM_SortOrders");
    if (sort == nullptr) return;
    std::printf("\nAgainst one sort of %zu orders (%.3f ms CPU):\n", kOrders, sort->seconds * 1e3);
    std::printf("%-42s %10s %8s  %s\n", "figure", "ms", "x sort", "goal");
    // A max_ms or max_ratio of 0 sets no goal for that measure, and "met" needs every goal that is
    // set. For example, 0.3 ms against a 2 ms sort gives a ratio of 0.15, which meets both 0.5 ms
    // and 0.2x.
    const auto line = [&](const std::string& name, const char* what, double max_ms, double max_ratio) {
        const auto* f = find(name);
        if (f == nullptr) return;
        const double ms = f->seconds * 1e3;
        const double ratio = f->seconds / sort->seconds;
        std::string goal;
        bool met = true;
        if (max_ms > 0) {
            // std::to_string gives six decimals, so the first four characters show the goal: 0.5
            // becomes "0.50" and 1.2 becomes "1.20".
            goal += "<= " + std::to_string(max_ms).substr(0, 4) + " ms";
            met = met && ms <= max_ms;
        }
        if (max_ratio > 0) {
            goal += std::string(goal.empty() ? "" : ", ") + "<= " + std::to_string(max_ratio).substr(0, 4) + "x";
            met = met && ratio <= max_ratio;
        }
        // A row with no goal set prints no verdict.
        std::printf("%-42s %10.4f %8.3f  %s%s\n", what, ms, ratio, goal.c_str(),
                    goal.empty() ? "" : (met ? "  met" : "  NOT MET"));
    };
    line("BM_UnchangedPass/0", "unchanged pass, focus positions", 0.5, 0.2);
    line("BM_UnchangedPass/1", "unchanged pass, focus orders", 0.5, 0.2);
    line("BM_RedrawWithUnchangedOrders/0", "redraw, orders unchanged, focus positions", 0.5, 0.2);
    line("BM_RedrawWithUnchangedOrders/1", "redraw, orders unchanged, focus orders", 0.5, 0.2);
    line("BM_PassAfterOneOrderChanged/0/0", "working order modified, focus positions", 0, 1.2);
    line("BM_PassAfterOneOrderChanged/1/0", "working order modified, focus orders", 0, 1.2);
    line("BM_PassAfterOneOrderChanged/0/1", "an order filled, focus positions", 0, 1.2);
    line("BM_PassAfterOneOrderChanged/1/1", "an order filled, focus orders", 0, 1.2);
    line("BM_KeyToRequest/0", "key to request: x on an order", 0.1, 0);
    line("BM_KeyToRequest/1", "key to request: hotkey", 0.1, 0);
    for (const char* name : {"BM_UnchangedPass/0", "BM_UnchangedPass/1"}) {
        if (const auto* f = find(name)) {
            // A missing counter shows as -1 and is reported NOT MET.
            const double bytes = f->counters.count("bytes") ? f->counters.at("bytes") : -1;
            std::printf("bytes written per unchanged pass (%s): %.0f (goal 0)%s\n", name, bytes,
                        bytes == 0 ? "  met" : "  NOT MET");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Exits with status 1 on any flag the library does not recognise.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collector collector;
    // The collector is the display reporter, so the usual output appears as well as being
    // recorded.
    benchmark::RunSpecifiedBenchmarks(&collector);
    // Runs after every benchmark has finished, because it needs the sort figure to compare
    // against.
    summary(collector);
    benchmark::Shutdown();
    return 0;
}
