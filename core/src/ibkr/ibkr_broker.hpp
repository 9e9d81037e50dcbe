#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "halvoran/broker.hpp"
#include "halvoran/tws/client.hpp"

namespace halvoran::ibkr {

using ShutdownFlag = std::shared_ptr<std::atomic<bool>>;

// The wall clock in epoch milliseconds.
std::int64_t epoch_ms_now();

// Where positions lists go while the stream threads run: the stream's own
// channel, so that a refresh's list queues behind the polls' lists.
class PositionsOutlet {
public:
    virtual ~PositionsOutlet() = default;
    // False once the receiver is gone.
    virtual bool send(const std::string& account, std::vector<Position> positions) = 0;
};

// The broker behind an Interactive Brokers connection's handle, shared by
// the terminal and the three stream threads.
class IbkrBroker final : public Broker {
public:
    // `positions_ms`: when the snapshot's positions were read, absent when
    // they could not be.
    IbkrBroker(ShutdownFlag shutdown_flag, std::shared_ptr<tws::Client> client, std::string account,
               std::optional<std::int64_t> positions_ms = std::nullopt);

    // A handle of the live client, or "IBKR client disconnected" after shutdown.
    Result<std::shared_ptr<tws::Client>> ibkr_client() const;
    // The current account id, copied out.
    std::string account() const;
    const ShutdownFlag& shutdown_flag() const { return shutdown_flag_; }
    // True once the live client's connection has ended on its own (TWS gone,
    // a reset, a protocol failure); false while it lives and after shutdown.
    bool connection_lost() const;

    // Positions lists are numbered by when their request went out, and a list
    // never replaces one asked for after it: the polling thread's lists and a
    // refresh's pass through here.
    struct AskedPositions {
        std::uint64_t ticket = 0;
        std::string account;
        Result<std::vector<Position>> positions;
        // The fetch failed because TWS did not answer within its bound.
        bool unanswered = false;
    };
    AskedPositions fetch_positions_in_turn(tws::Client& client, std::chrono::milliseconds bound) const;
    enum class Delivery { Queued, Superseded, ReceiverGone, NoOutlet };
    // Sends the list to the attached outlet unless a later-asked list went
    // first. NoOutlet leaves the list with the caller to hand out.
    Delivery deliver_positions(std::uint64_t ticket, const std::string& account,
                               std::vector<Position>& positions) const;
    void attach_positions_outlet(std::weak_ptr<PositionsOutlet> outlet) const;
    // When the last positions list went out to the screen, in epoch
    // milliseconds: the snapshot's, a poll's or a refresh's.
    std::optional<std::int64_t> positions_shown_ms() const;

    Result<std::string> place_order(std::string_view symbol, std::string_view side, std::string_view order_type,
                                    double quantity, std::optional<double> limit_price,
                                    std::optional<double> stop_price, std::string_view time_in_force,
                                    std::optional<std::string_view> position_effect,
                                    std::optional<std::string_view> instrument_id) const override;
    Result<std::string> cancel_order(std::string_view account_id, std::string_view order_id) const override;
    Result<std::string> close_position(std::string_view position_code, std::string_view symbol) const override;
    Result<std::vector<SymbolSuggestion>> search_symbols(std::string_view query) const override;
    Result<Instrument> instrument_details(std::string_view symbol) const override;
    Result<void> switch_account(std::string_view account_id) const override;
    Result<void> subscribe_quotes(const std::vector<std::string_view>& symbols) const override;
    Result<std::optional<std::vector<Position>>> refresh_positions() const override;
    Result<std::optional<std::vector<Order>>> refresh_orders() const override;
    std::string_view name() const noexcept override { return "ibkr"; }
    Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) const override;
    Result<void> short_locate_issue(std::string_view symbol, std::int64_t quantity) const override;
    Result<void> short_locate_accept(std::string_view short_locate_order_id) const override;
    Result<void> short_locate_decline(std::string_view locate_id) const override;
    void shutdown() const noexcept override;

private:
    ShutdownFlag shutdown_flag_;
    mutable std::mutex client_mutex_;
    mutable std::shared_ptr<tws::Client> client_;
    mutable std::shared_mutex account_mutex_;
    mutable std::string account_;
    mutable std::atomic<std::uint64_t> positions_asked_{0};
    mutable std::mutex positions_mutex_;
    mutable std::uint64_t positions_delivered_ = 0;
    mutable std::weak_ptr<PositionsOutlet> positions_outlet_;
    mutable std::optional<std::int64_t> positions_shown_ms_;
};

}  // namespace halvoran::ibkr
