// Order-log write throughput against its floor, measured in the same run: a
// bare SQLite loop on a fresh database on local disk, with the same set-up,
// the same INSERT statement and rows, committing after the same messages as
// the logger's batches do. 20,000 rows each time, pushed as fast as the main
// thread can: as messages of one order (a stream update, goal >= 80 % of the
// floor) and of 1,000 orders (a refresh, goal >= 90 %). The logger's figure
// includes the copy that log_orders makes of every list, and freeing it.

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_smoke.hpp"
#include "halvoran/order_json.hpp"
#include "halvoran/order_log.hpp"
#include "order_log_sql.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A smoke run only checks that both sides still run.
const int kRows = halvoran::bench::smoke_run() ? 2000 : 20000;
const int kRounds = halvoran::bench::smoke_run() ? 1 : 21;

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

void remove_database(const fs::path& path) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix, ec);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// From the first message handed over to the logger's end after Stop.
double logger_seconds(const fs::path& path, const std::vector<std::vector<halvoran::Order>>& messages) {
    remove_database(path);
    const auto start = Clock::now();
    auto started = halvoran::start_order_logger(path);
    if (!started) return -1;
    auto [sender, thread] = std::move(started).value();
    for (const auto& list : messages) halvoran::log_orders(sender, "ACC-12345", list);
    if (sender.send(halvoran::OrderLogMessage::Stop{})) return -1;
    if (!thread.wait_for(std::chrono::minutes(10))) return -1;
    return seconds_since(start);
}

void bind_text(sqlite3_stmt* stmt, int index, const std::optional<std::string>& text) {
    if (text) {
        sqlite3_bind_text64(stmt, index, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
        sqlite3_bind_null(stmt, index);
    }
}

void bind_double(sqlite3_stmt* stmt, int index, const std::optional<double>& value) {
    if (value) {
        sqlite3_bind_double(stmt, index, *value);
    } else {
        sqlite3_bind_null(stmt, index);
    }
}

// The floor: the logger's set-up and rows on one connection, on this thread,
// with each order's JSON text built as the logger builds it.
double bare_seconds(const fs::path& path, const std::vector<std::vector<halvoran::Order>>& messages) {
    remove_database(path);
    const auto start = Clock::now();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        return -1;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, halvoran::orderlog::kCreateTable, nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    const std::string_view sql = halvoran::orderlog::kInsert;
    sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &insert, nullptr);
    bool ok = insert != nullptr;
    std::size_t in_transaction = 0;
    for (const auto& list : messages) {
        if (in_transaction == 0) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (const auto& o : list) {
            const std::string raw_json = halvoran::order_json_text(o);
            sqlite3_bind_text(insert, 1, "ACC-12345", -1, SQLITE_STATIC);
            bind_text(insert, 2, o.order_id);
            bind_text(insert, 3, o.order_chain_id);
            sqlite3_bind_int64(insert, 4, *o.version);
            bind_text(insert, 5, o.instrument);
            bind_text(insert, 6, o.side);
            bind_text(insert, 7, o.type);
            bind_text(insert, 8, o.status);
            sqlite3_bind_int64(insert, 9, *o.final_status ? 1 : 0);
            bind_double(insert, 10, o.quantity);
            bind_double(insert, 11, o.limit_price);
            bind_double(insert, 12, o.average_price);
            bind_double(insert, 13, o.filled_quantity);
            bind_text(insert, 14, o.tif);
            bind_text(insert, 15, o.issue_time);
            bind_text(insert, 16, o.transaction_time);
            sqlite3_bind_text64(insert, 17, raw_json.data(), raw_json.size(), SQLITE_STATIC, SQLITE_UTF8);
            ok = sqlite3_step(insert) == SQLITE_DONE && ok;
            sqlite3_reset(insert);
            sqlite3_clear_bindings(insert);
        }
        // The logger's rule: the message that reaches the cap ends the transaction.
        in_transaction += list.size();
        if (in_transaction >= halvoran::kOrderLogBatchRows) {
            ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
            in_transaction = 0;
        }
    }
    if (in_transaction > 0) ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
    sqlite3_finalize(insert);
    sqlite3_close_v2(db);
    return ok ? seconds_since(start) : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool run(const char* name, int per_message, double goal, const fs::path& path) {
    std::vector<std::vector<halvoran::Order>> messages(kRows / per_message);
    for (std::size_t m = 0; m < messages.size(); ++m) {
        for (int i = 0; i < per_message; ++i) {
            messages[m].push_back(sample_order(static_cast<int>(m) * per_message + i));
        }
    }
    std::vector<double> logger_rates, bare_rates, ratios;
    for (int round = 0; round < kRounds; ++round) {
        // Each goes first in every other round: the first of a pair meets the
        // disk still busy with the files of the round before.
        double logger = 0, bare = 0;
        if (round % 2 == 0) {
            logger = logger_seconds(path, messages);
            bare = bare_seconds(path, messages);
        } else {
            bare = bare_seconds(path, messages);
            logger = logger_seconds(path, messages);
        }
        if (logger <= 0 || bare <= 0) {
            std::fprintf(stderr, "%s: a write failed\n", name);
            return false;
        }
        logger_rates.push_back(kRows / logger);
        bare_rates.push_back(kRows / bare);
        ratios.push_back(bare / logger);
    }
    const double worst = *std::min_element(ratios.begin(), ratios.end());
    std::printf("%s: order log %.0f rows/s, bare SQLite loop %.0f rows/s (medians of %d rounds)\n", name,
                median(logger_rates), median(bare_rates), kRounds);
    std::printf("  ratio: min %.1f %%, median %.1f %% (goal: median at least %.0f %%)\n", 100 * worst,
                100 * median(ratios), 100 * goal);
    return true;
}

}  // namespace

int main() {
    const fs::path folder = scratch_folder();
    const fs::path path = folder / "orders.db";
    std::printf("%d rows into a fresh database per run, at most %zu rows per transaction\n", kRows,
                halvoran::kOrderLogBatchRows);
    const bool ok =
        run("20,000 messages of 1 order", 1, 0.80, path) && run("20 messages of 1,000 orders", 1000, 0.90, path);
    std::error_code ec;
    fs::remove_all(folder, ec);
    return ok ? 0 : 1;
}
