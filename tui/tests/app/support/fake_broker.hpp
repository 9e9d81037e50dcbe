/*
 * Stands in for the broker in tests. Each method appends one line of text naming the call and its
 * arguments to a mutex-guarded list, then returns the preset result field for that call, so a test
 * assigns the answers before the code under test runs and afterwards reads calls() or count() to
 * see what was asked and in what order. The interface methods are const, yet they still record;
 * that is why the list and its mutex are mutable. The refresh calls go through answer(), which can
 * turn a successful list into an empty optional.
 */
#pragma once

// A Broker for tests: records every call as one line of text and answers
// with results the test sets beforehand.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvoran/broker.hpp"
#include "halvoran/number_format.hpp"

namespace halvoran::testing {

class FakeBroker final : public Broker {
public:
    // The name defaults to "fake" and is what name() returns.
    explicit FakeBroker(std::string name = "fake") : name_(std::move(name)) {}

    // These are the answers a test sets beforehand. Each call returns a copy of its field as the
    // field stands at the moment of the call, so a test can assign an error between two calls to
    // make only the later one fail.
    Result<std::string> place_result = std::string("placed");
    Result<std::string> cancel_result = std::string("cancelled");
    Result<std::string> close_result = std::string("closing");
    Result<void> switch_result;
    Result<void> subscribe_result;
    Result<std::vector<Position>> positions_result = std::vector<Position>{};
    Result<std::vector<Order>> orders_result = std::vector<Order>{};
    // Answer refreshes with no list, as a broker that streams them does.
    bool lists_only_as_events = false;
    Result<void> history_result;

    // "subscribe_quotes AAPL", "place_order AAPL BUY LIMIT 1 limit=10.5 stop=- DAY effect=- instrument=-", ...
    std::vector<std::string> calls() const {
        // Returns a copy taken under the lock, so a test can walk the list while other threads go
        // on recording.
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // rfind(prefix, 0) == 0 is a starts-with test. For example, the prefix "place_order" counts
    // every placement whatever its arguments, and an empty prefix counts every recorded call.
    std::size_t count(std::string_view prefix) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& c : calls_) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    void clear_calls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    // Missing optionals print as "-" and numbers go through format_display, so the line is the
    // same for the same arguments and a test can compare it as an exact string.
    Result<std::string> place_order(std::string_view symbol, std::string_view side, std::string_view order_type,
                                    double quantity, std::optional<double> limit_price,
                                    std::optional<double> stop_price, std::string_view time_in_force,
                                    std::optional<std::string_view> position_effect,
                                    std::optional<std::string_view> instrument_id) const override {
        record("place_order " + std::string(symbol) + " " + std::string(side) + " " + std::string(order_type) + " " +
               format_display(quantity) + " limit=" + opt(limit_price) + " stop=" + opt(stop_price) + " " +
               std::string(time_in_force) + " effect=" + opt(position_effect) + " instrument=" + opt(instrument_id));
        return place_result;
    }
    Result<std::string> cancel_order(std::string_view account_id, std::string_view order_id) const override {
        record("cancel_order " + std::string(account_id) + " " + std::string(order_id));
        return cancel_result;
    }
    Result<std::string> close_position(std::string_view position_code, std::string_view symbol) const override {
        record("close_position " + std::string(position_code) + " " + std::string(symbol));
        return close_result;
    }
    // Ignores the preset fields and always succeeds with an empty list.
    Result<std::vector<SymbolSuggestion>> search_symbols(std::string_view query) const override {
        record("search_symbols " + std::string(query));
        return std::vector<SymbolSuggestion>{};
    }
    // Always succeeds with a default-constructed Instrument.
    Result<Instrument> instrument_details(std::string_view symbol) const override {
        record("instrument_details " + std::string(symbol));
        return Instrument{};
    }
    Result<void> switch_account(std::string_view account_id) const override {
        record("switch_account " + std::string(account_id));
        return switch_result;
    }
    // The symbols are joined with single spaces; an empty list records a bare "subscribe_quotes".
    Result<void> subscribe_quotes(const std::vector<std::string_view>& symbols) const override {
        std::string line = "subscribe_quotes";
        for (auto s : symbols) line += " " + std::string(s);
        record(line);
        return subscribe_result;
    }
    // The line is recorded before answer() is applied, so a refresh is logged even when its preset
    // result is an error.
    Result<std::optional<std::vector<Position>>> refresh_positions() const override {
        record("refresh_positions");
        return answer(positions_result);
    }
    Result<std::optional<std::vector<Order>>> refresh_orders() const override {
        record("refresh_orders");
        return answer(orders_result);
    }
    std::string_view name() const noexcept override { return name_; }
    // Both bounds are written as plain decimal milliseconds.
    Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) const override {
        record("request_order_history " + std::to_string(from_ms) + " " + std::to_string(to_ms));
        return history_result;
    }
    // The three short-locate calls have no preset fields: they record their line and always
    // succeed.
    Result<void> short_locate_issue(std::string_view symbol, std::int64_t quantity) const override {
        record("short_locate_issue " + std::string(symbol) + " " + std::to_string(quantity));
        return {};
    }
    Result<void> short_locate_accept(std::string_view id) const override {
        record("short_locate_accept " + std::string(id));
        return {};
    }
    Result<void> short_locate_decline(std::string_view id) const override {
        record("short_locate_decline " + std::string(id));
        return {};
    }
    // record can throw while allocating the line or pushing it into the list. Because this method
    // is noexcept, an escaping exception would terminate the program, so any failure is swallowed
    // and the call simply goes unrecorded.
    void shutdown() const noexcept override {
        try {
            record("shutdown");
        } catch (...) {
        }
    }

private:
    template <class T>
    Result<std::optional<std::vector<T>>> answer(const Result<std::vector<T>>& result) const {
        if (!result) return result.error();
        if (lists_only_as_events) return std::optional<std::vector<T>>{};
        return std::optional<std::vector<T>>{result.value()};
    }
    // Both overloads print "-" for an empty optional, so an absent value can never be confused
    // with zero or with an empty string.
    static std::string opt(std::optional<double> v) { return v ? format_display(*v) : "-"; }
    static std::string opt(std::optional<std::string_view> v) { return v ? std::string(*v) : "-"; }
    // Takes the line by value and moves it into the list while holding the lock.
    void record(std::string line) const {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(line));
    }

    std::string name_;
    mutable std::mutex mutex_;
    // Grows for the whole life of the broker unless clear_calls() empties it.
    mutable std::vector<std::string> calls_;
};

}  // namespace halvoran::testing
