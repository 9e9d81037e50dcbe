// apply() runs on the main thread between redraws, once per event.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "halvoran/trading_state.hpp"

namespace {

using halvoran::BrokerEvent;
using halvoran::TradingState;

// Builds a state holding `count` instruments with ids "0" to "count-1" and symbols "SYM0" onward,
// then passes account "A" both as the single account and as the one-element list.
TradingState with_instruments(int count) {
    TradingState s = TradingState::empty();
    std::vector<halvoran::Instrument> list(count);
    for (int i = 0; i < count; ++i) {
        list[i].id = std::to_string(i);
        list[i].symbol = "SYM" + std::to_string(i);
    }
    s.apply(BrokerEvent::Instruments{std::move(list)});
    halvoran::Account a;
    a.id = "A";
    s.apply(BrokerEvent::Accounts{a, {a}});
    return s;
}

void BM_PriceUpdate(benchmark::State& st) {
    TradingState s = with_instruments(0);
    const int symbols = static_cast<int>(st.range(0));
    std::vector<std::string> names;
    for (int i = 0; i < symbols; ++i) names.push_back("SYM" + std::to_string(i));
    double price = 1.0;
    std::size_t k = 0;
    for (auto _ : st) {
        halvoran::Quote q;
        q.symbol = names[k++ % names.size()];
        q.bid = price;
        q.ask = price + 0.01;
        price += 0.01;
        s.apply(BrokerEvent::PriceUpdate{std::move(q)});
    }
}
// Ten symbols and a thousand symbols.
BENCHMARK(BM_PriceUpdate)->Arg(10)->Arg(1000);

// Symbol fill searches the instruments once per position without a symbol.
void BM_PositionsWithSymbolFill(benchmark::State& st) {
    const int instruments = static_cast<int>(st.range(0));
    TradingState s = with_instruments(instruments);
    std::vector<halvoran::Position> list(200);
    // Ids count down from the last instrument. With 100 instruments, position 0 gets "99" and
    // position 150 gets "49"; with 5000, the ids run from "4999" down to "4800".
    for (int i = 0; i < 200; ++i) {
        list[i].position_key = halvoran::PositionKey{std::to_string(instruments - 1 - i % instruments), "c"};
    }
    for (auto _ : st) {
        s.apply(BrokerEvent::Positions{"A", list});
        // Keeps the positions the event produced observable, so the apply is not optimized away.
        benchmark::DoNotOptimize(s.positions.data());
    }
}
BENCHMARK(BM_PositionsWithSymbolFill)->Arg(100)->Arg(5000);

void BM_OrdersReplace(benchmark::State& st) {
    TradingState s = with_instruments(0);
    std::vector<halvoran::Order> list(static_cast<std::size_t>(st.range(0)));
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i].order_id = std::to_string(i);
        list[i].instrument = "AAPL";
        list[i].status = "WORKING";
    }
    // Every iteration applies the same 500 (or one) distinct order ids for account "A".
    for (auto _ : st) s.apply(BrokerEvent::Orders{"A", list});
}
BENCHMARK(BM_OrdersReplace)->Arg(1)->Arg(500);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
