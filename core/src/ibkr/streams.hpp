#pragma once

// The stream starter of an Interactive Brokers connection and its three
// threads: position polling, order updates and P&L.

#include <memory>
#include <mutex>
#include <string>

#include "halvoran/broker.hpp"
#include "halvoran/channel.hpp"
#include "halvoran/tws/client.hpp"
#include "ibkr_broker.hpp"
#include "options.hpp"

namespace halvoran::ibkr {

// The screen changes its account only when told, and drops lists of any
// other account. Every event goes out through here, so an AccountSwitched
// for the broker's current account always comes before the first event
// that names it, whichever thread notices the switch first.
class AccountAnnouncer {
public:
    explicit AccountAnnouncer(std::string shown) : shown_(std::move(shown)) {}

    enum class Outcome { Unchanged, Switched, ReceiverGone };
    // Announces a switch when the broker's account is not the shown one.
    Outcome announce(Sender<BrokerEvent>& tx, const IbkrBroker& broker);
    // Announces a switch if needed, then sends `event`. False once the
    // receiver is gone.
    bool send(Sender<BrokerEvent>& tx, const IbkrBroker& broker, BrokerEvent event);
    // The same, for an event that names the current account: `make` gets it.
    template <class Make>
    bool send_for_current(Sender<BrokerEvent>& tx, const IbkrBroker& broker, Make&& make) {
        std::lock_guard lock(mutex_);
        const std::string current = broker.account();
        if (announce_locked(tx, current) == Outcome::ReceiverGone) return false;
        return !tx.send(make(current)).has_value();
    }

private:
    Outcome announce_locked(Sender<BrokerEvent>& tx, const std::string& current);

    std::mutex mutex_;
    std::string shown_;
};

// Reads the order-update subscription until the shutdown flag is set, the
// connection ends or a send fails, sending one Orders event of one order per
// update.
void order_stream_loop(tws::OrderUpdates updates, const IbkrBroker& broker, Sender<BrokerEvent>& tx,
                       const std::atomic<bool>& shutdown_flag, AccountAnnouncer& announcer,
                       std::chrono::milliseconds idle);

// The connection's StreamStarter; consumed by its one call.
struct IbkrStreamStarter {
    // Declared so that an unused starter releases the broker first, then
    // the subscriptions, then the flag.
    ShutdownFlag shutdown_flag;
    tws::Reader pnl_updates;
    tws::OrderUpdates order_updates;
    std::shared_ptr<IbkrBroker> broker;
    // The account the snapshot shows.
    std::string connect_account;
    IbkrOptions options;

    Result<StreamHandles> operator()();
};

}  // namespace halvoran::ibkr
