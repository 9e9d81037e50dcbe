#pragma once

// The contract between the terminal and a broker connection.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "halvoran/broker_event.hpp"
#include "halvoran/channel.hpp"
#include "halvoran/error.hpp"
#include "halvoran/records.hpp"
#include "halvoran/thread_handle.hpp"
#include "halvoran/trading_state.hpp"

namespace halvoran {

// A connected broker, shared as std::shared_ptr<Broker>.
//
// Every operation is const: implementations keep what they change (cookies,
// current account, client) behind their own locks, since the object is used
// from several threads at once. Operations are synchronous and must not throw:
// failures come back as a CoreError and leave the object usable. Text
// arguments are borrowed for the call only.
class Broker {
public:
    virtual ~Broker() = default;

    // side "BUY"/"SELL"; order_type "LIMIT"/"MARKET"; time_in_force "DAY"/"GTC".
    // Returns the broker's answer text.
    virtual Result<std::string> place_order(std::string_view symbol, std::string_view side,
                                            std::string_view order_type, double quantity,
                                            std::optional<double> limit_price,
                                            std::optional<double> stop_price,
                                            std::string_view time_in_force,
                                            std::optional<std::string_view> position_effect,
                                            std::optional<std::string_view> instrument_id) const = 0;
    virtual Result<std::string> cancel_order(std::string_view account_id,
                                             std::string_view order_id) const = 0;
    virtual Result<std::string> close_position(std::string_view position_code,
                                               std::string_view symbol) const = 0;
    virtual Result<std::vector<SymbolSuggestion>> search_symbols(std::string_view query) const = 0;
    virtual Result<Instrument> instrument_details(std::string_view symbol) const = 0;
    virtual Result<void> switch_account(std::string_view account_id) const = 0;
    virtual Result<void> subscribe_quotes(const std::vector<std::string_view>& symbols) const = 0;
    // A broker that delivers these lists as stream events instead (always,
    // or while its stream runs) answers with no list (an empty optional), so
    // the refresh itself leaves the shown list alone; an empty list means the
    // account has none.
    virtual Result<std::optional<std::vector<Position>>> refresh_positions() const = 0;
    virtual Result<std::optional<std::vector<Order>>> refresh_orders() const = 0;
    // A constant text: "dxtrade" or "ibkr".
    virtual std::string_view name() const noexcept = 0;
    // Milliseconds since the epoch.
    virtual Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) const = 0;
    virtual Result<void> short_locate_issue(std::string_view symbol, std::int64_t quantity) const = 0;
    virtual Result<void> short_locate_accept(std::string_view short_locate_order_id) const = 0;
    virtual Result<void> short_locate_decline(std::string_view locate_id) const = 0;
    virtual void shutdown() const noexcept = 0;
};

// What a started stream hands to the terminal.
struct StreamHandles {
    Receiver<BrokerEvent> events;
    // Dropping it detaches the stream thread.
    ThreadHandle thread;
};

// A move-only, one-shot operation that starts a connection's stream
// thread(s). Destroyed without being called, it releases what it holds and
// starts nothing.
class StreamStarter {
public:
    StreamStarter() = default;

    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, StreamStarter> &&
                 std::is_invocable_r_v<Result<StreamHandles>, std::remove_cvref_t<F>&>)
    explicit StreamStarter(F&& start)
        : impl_(std::make_unique<Model<std::remove_cvref_t<F>>>(std::forward<F>(start))) {}

    StreamStarter(StreamStarter&&) noexcept = default;
    StreamStarter& operator=(StreamStarter&&) noexcept = default;
    StreamStarter(const StreamStarter&) = delete;
    StreamStarter& operator=(const StreamStarter&) = delete;

    // False once called (or when default-built or moved from).
    explicit operator bool() const noexcept { return impl_ != nullptr; }

    // Consumes the starter: call as std::move(starter)(). What the operation
    // held is released before this returns. An exception thrown by the
    // operation (a thread that cannot be started) comes back as a CoreError.
    Result<StreamHandles> operator()() &&;

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual Result<StreamHandles> call() = 0;
    };
    template <class F>
    struct Model final : Concept {
        template <class G>
        explicit Model(G&& g) : f(std::forward<G>(g)) {}
        Result<StreamHandles> call() override { return f(); }
        F f;
    };

    std::unique_ptr<Concept> impl_;
};

// A made connection: its snapshot, its shared handle and its stream starter.
struct Connection {
    TradingState state;
    std::shared_ptr<Broker> broker;
    StreamStarter starter;
};

// What one connect attempt produces.
using ConnectResult = Result<Connection>;

}  // namespace halvoran
