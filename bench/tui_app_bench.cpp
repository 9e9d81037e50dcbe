// One pass of the event loop with a large account: merge the order list into
// the order table, clamp, find the active symbol, draw the whole main screen
// (sort, realized P&L, rows) into the buffer and diff it against the last frame.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "halvoran/app/app.hpp"
#include "halvoran/app/draw.hpp"
#include "halvoran/app/event_loop.hpp"
#include "halvoran/tui/headless.hpp"
#include "halvoran/tui/terminal.hpp"

using namespace halvoran;
using namespace halvoran::app;

namespace {

App large_app(std::size_t positions, std::size_t orders) {
    App app;
    app.state.accounts = {Account{"ACC-1", std::nullopt, std::nullopt, std::nullopt, "USD", true}};
    app.state.current_account = app.state.accounts[0];
    AccountMetrics m;
    m.equity = 125000.25;
    m.open_pl = -431.5;
    m.day_closed_pl = 210;
    app.state.metrics = m;
    for (std::size_t i = 0; i < positions; ++i) {
        Position p;
        p.symbol = "SYM" + std::to_string(i);
        p.uid = "uid" + std::to_string(i);
        p.quantity = static_cast<double>(i % 7) - 3;
        p.cost = 1000.0 + static_cast<double>(i);
        p.cost_basis = 50.25;
        app.state.positions.push_back(std::move(p));
    }
    for (std::size_t i = 0; i < orders; ++i) {
        Order o;
        o.order_id = "O" + std::to_string(i);
        o.order_chain_id = "C" + std::to_string(i);
        o.instrument = "SYM" + std::to_string(i % positions);
        o.side = i % 2 ? "BUY" : "SELL";
        o.type = "LIMIT";
        o.quantity = 100;
        o.limit_price = 50.0 + static_cast<double>(i % 100) / 10;
        o.status = i % 3 ? "FILLED" : "WORKING";
        o.average_price = 50.5;
        o.filled_quantity = 100;
        o.transaction_time = "2024-03-01T" + std::to_string(10 + i % 10) + ":" + std::to_string(10 + i % 50) + ":" +
                             std::to_string(10 + i % 49) + "Z";
        OrderLeg leg;
        leg.position_effect = i % 4 == 0 ? "OPENING" : "CLOSING";
        o.legs = std::vector<OrderLeg>{leg};
        app.state.orders.push_back(std::move(o));
    }
    app.order_table.merge(app.state.orders);
    Quote q;
    q.bid = 50.1;
    q.ask = 50.2;
    q.last = 50.15;
    app.state.quotes["SYM0"] = q;
    app.positions_table.select(0);
    return app;
}

// The pass without its input wait. A changing status makes every frame send a
// few cells, as a live screen does.
void BM_FullPass(benchmark::State& state) {
    App app = large_app(200, 10000);
    tui::HeadlessBackend backend(200, 60);
    auto terminal = tui::Terminal::create(backend);
    std::size_t n = 0;
    for (auto _ : state) {
        app.status = "pass " + std::to_string(n++);
        merge_orders(app);
        clamp_selections(app);
        update_active_symbol(app);
        auto r = terminal.value().draw([&](tui::Frame& f) { draw(f, f.area(), app); });
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel("200 positions, 10000 orders, 200x60");
}
BENCHMARK(BM_FullPass)->Unit(benchmark::kMillisecond);

// The idle screen of the same account: no connection events, nothing changes.
void BM_IdlePassSmallAccount(benchmark::State& state) {
    App app = large_app(10, 50);
    tui::HeadlessBackend backend(200, 60);
    auto terminal = tui::Terminal::create(backend);
    for (auto _ : state) {
        merge_orders(app);
        clamp_selections(app);
        update_active_symbol(app);
        auto r = terminal.value().draw([&](tui::Frame& f) { draw(f, f.area(), app); });
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel("10 positions, 50 orders, 200x60");
}
BENCHMARK(BM_IdlePassSmallAccount)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
