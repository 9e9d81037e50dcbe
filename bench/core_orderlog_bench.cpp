// Order-log write throughput: rows per second into a fresh database on local
// disk, for messages of one order (a stream update) and of 1,000 (a refresh).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "halvoran/order_log.hpp"

namespace {

namespace fs = std::filesystem;

halvoran::Order sample_order(int n) {
    halvoran::Order o;
    o.account = "ACC-12345";
    o.order_id = std::to_string(100000 + n);
    o.order_code = "OC-" + std::to_string(n);
    o.version = 1;
    o.client_order_id = "gwt-uid-4821-" + std::to_string(n);
    o.leg_count = 1;
    o.type = "LIMIT";
    o.instrument = "AAPL";
    o.status = "WORKING";
    o.final_status = false;
    o.side = "BUY";
    o.tif = "DAY";
    halvoran::OrderLeg leg;
    leg.instrument = "AAPL";
    leg.position_effect = "OPENING";
    leg.price = 187.25;
    leg.leg_ratio = 1.0;
    leg.quantity = 100.0;
    leg.filled_quantity = 0.0;
    leg.remaining_quantity = 100.0;
    o.legs = std::vector<halvoran::OrderLeg>{leg};
    o.issue_time = "2026-03-02T14:30:00Z";
    o.transaction_time = "2026-03-02T14:30:00Z";
    o.order_chain_id = o.order_id;
    o.quantity = 100.0;
    o.limit_price = 187.25;
    o.filled_quantity = 0.0;
    o.remaining_quantity = 100.0;
    o.time_in_force = "DAY";
    return o;
}

// A folder beside the working directory, so the database sits on real disk
// rather than on a memory-backed temporary folder.
fs::path scratch_folder() {
    std::string pattern = (fs::current_path() / "orderlog-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return fs::current_path() / "orderlog-bench";
    return pattern;
}

void BM_OrderLogRows(benchmark::State& state) {
    const int per_message = static_cast<int>(state.range(0));
    const int messages = static_cast<int>(state.range(1));
    std::vector<halvoran::Order> list;
    for (int i = 0; i < per_message; ++i) list.push_back(sample_order(i));

    const fs::path folder = scratch_folder();
    const fs::path path = folder / "orders.db";
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix, ec);
        auto [tx, rx] = halvoran::make_channel<halvoran::OrderLogMessage>();
        for (int m = 0; m < messages; ++m) halvoran::log_orders(tx, "ACC-12345", list);
        tx.reset();
        state.ResumeTiming();

        auto result = halvoran::order_logger_thread(path, std::move(rx));
        if (!result) state.SkipWithError("order log set-up failed");
    }
    state.SetItemsProcessed(state.iterations() * per_message * messages);
    std::error_code ec;
    fs::remove_all(folder, ec);
}

}  // namespace

// Arguments: orders per message, messages per fresh database.
BENCHMARK(BM_OrderLogRows)->Args({1, 200})->Args({1000, 10})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
