#include "streams.hpp"

#include <thread>
#include <unordered_map>
#include <utility>

#include "fetch.hpp"
#include "halvoran/text.hpp"
#include "halvoran/thread_guard.hpp"
#include "halvoran/thread_handle.hpp"
#include "lines.hpp"
#include "mapping.hpp"

namespace halvoran::ibkr {

AccountAnnouncer::Outcome AccountAnnouncer::announce_locked(Sender<BrokerEvent>& tx, const std::string& current) {
    if (current == shown_) return Outcome::Unchanged;
    if (tx.send(BrokerEvent::AccountSwitched{current})) return Outcome::ReceiverGone;
    shown_ = current;
    return Outcome::Switched;
}

AccountAnnouncer::Outcome AccountAnnouncer::announce(Sender<BrokerEvent>& tx, const IbkrBroker& broker) {
    std::lock_guard lock(mutex_);
    return announce_locked(tx, broker.account());
}

bool AccountAnnouncer::send(Sender<BrokerEvent>& tx, const IbkrBroker& broker, BrokerEvent event) {
    std::lock_guard lock(mutex_);
    if (announce_locked(tx, broker.account()) == Outcome::ReceiverGone) return false;
    return !tx.send(std::move(event)).has_value();
}

void order_stream_loop(tws::OrderUpdates updates, const IbkrBroker& broker, Sender<BrokerEvent>& tx,
                       const std::atomic<bool>& shutdown_flag, AccountAnnouncer& announcer,
                       std::chrono::milliseconds idle) {
    std::unordered_map<int, tws::OpenOrder> open_orders;
    std::unordered_map<int, tws::OrderStatus> statuses;
    while (!shutdown_flag.load(std::memory_order_relaxed)) {
        // The connection has ended (TWS gone, a reset, a protocol failure):
        // no update can come any more, and the stream must show as closed.
        if (updates.ended()) return;
        std::optional<tws::Message> update = updates.next(idle);
        if (!update) continue;
        std::optional<Order> changed;
        if (auto* open = std::get_if<tws::OpenOrder>(&*update)) {
            const int id = open->order_id;
            const auto status = statuses.find(id);
            changed = order_from_ibkr(*open, status == statuses.end() ? nullptr : &status->second);
            open_orders.insert_or_assign(id, std::move(*open));
        } else if (auto* status = std::get_if<tws::OrderStatus>(&*update)) {
            const int id = status->order_id;
            const auto stored = statuses.insert_or_assign(id, std::move(*status)).first;
            if (const auto open = open_orders.find(id); open != open_orders.end()) {
                changed = order_from_ibkr(open->second, &stored->second);
            }
        }
        if (!changed) continue;
        const bool sent = announcer.send_for_current(tx, broker, [&](const std::string& account) {
            return BrokerEvent(BrokerEvent::Orders{account, {std::move(*changed)}});
        });
        if (!sent) return;
    }
}

namespace {

// What the three threads share; the last of them to end releases it.
struct StreamShared {
    StreamShared(std::shared_ptr<IbkrBroker> b, const std::string& account, IbkrOptions o)
        : broker(std::move(b)), connect_account(account), announcer(account), options(o) {}

    std::shared_ptr<IbkrBroker> broker;
    // The account of the snapshot and of the first P&L subscription.
    const std::string connect_account;
    AccountAnnouncer announcer;
    IbkrOptions options;
};

// Positions lists of the polling thread and of a refresh, onto the stream.
class StreamPositionsOutlet final : public PositionsOutlet {
public:
    StreamPositionsOutlet(Sender<BrokerEvent> tx, std::shared_ptr<StreamShared> shared)
        : tx_(std::move(tx)), shared_(std::move(shared)) {}
    bool send(const std::string& account, std::vector<Position> positions) override {
        return shared_->announcer.send(tx_, *shared_->broker, BrokerEvent::Positions{account, std::move(positions)});
    }

private:
    Sender<BrokerEvent> tx_;
    std::shared_ptr<StreamShared> shared_;
};

void ibkr_order_stream_thread(Sender<BrokerEvent> tx, tws::OrderUpdates order_updates,
                              std::shared_ptr<StreamShared> shared, ShutdownFlag shutdown_flag) {
    order_stream_loop(std::move(order_updates), *shared->broker, tx, *shutdown_flag, shared->announcer,
                      shared->options.order_idle);
    emit_line("[ibkr] order stream thread exited");
}

// The update's P&L values over a fresh summary. An update that leaves a value
// unset (TWS's largest double) leaves that amount absent, not 1.8e308.
AccountMetrics overlay_pnl(std::optional<AccountMetrics> summary, const tws::Pnl& pnl, int server_version) {
    AccountMetrics m = summary.value_or(AccountMetrics{});
    m.open_pl = pnl.unrealized_pnl;
    m.settled_funds.reset();
    m.day_closed_pl = server_version < 135 ? std::optional<double>(0.0) : pnl.realized_pnl;
    m.day_net_pl = pnl.daily_pnl;
    m.day_open_pl.reset();
    return m;
}

void ibkr_pnl_thread(Sender<BrokerEvent> tx, tws::Reader pnl_updates, std::shared_ptr<StreamShared> shared) {
    const IbkrBroker& broker = *shared->broker;
    const auto background = [&](const tws::Client& c) { return c.bounds().background; };
    // The subscription's account, not the broker's: a switch may come
    // before this thread runs.
    std::string account = shared->connect_account;
    // An account whose subscription TWS refused is not asked for again.
    std::string refused_account;
    while (true) {
        Result<std::optional<tws::Message>> next = pnl_updates.next(shared->options.pnl_wake);
        if (!next && !tws::is_bound_hit(next.error())) break;
        if (next && !next.value()) break;
        if (next) {
            if (const auto* pnl = std::get_if<tws::Pnl>(&*next.value())) {
                auto client = broker.ibkr_client();
                if (!client) break;
                const std::optional<AccountMetrics> summary =
                    fetch_account_metrics(*client.value(), account, background(*client.value()));
                const int server_version = client.value()->server_version();
                client.value().reset();
                const AccountMetrics m = overlay_pnl(summary, *pnl, server_version);
                if (!shared->announcer.send(tx, broker, BrokerEvent::Metrics{m, account})) break;
            }
        }
        // After a switch the screen shows the new account: its P&L, not the
        // old one's, belongs there.
        const std::string current = broker.account();
        if (current != account && current != refused_account) {
            auto client = broker.ibkr_client();
            if (!client) break;
            Result<tws::Reader> resubscribed = client.value()->request_pnl(current, "");
            if (resubscribed) {
                pnl_updates = std::move(resubscribed).value();
                account = current;
                refused_account.clear();
            } else {
                emit_line("[ibkr] failed to subscribe P&L for " + escape_controls(current) + ": " +
                          escape_controls(tws::client_error_text(resubscribed.error())));
                refused_account = current;
            }
        }
    }
    // Released before the exit line: this sends CANCEL_PNL while the
    // connection lives.
    { const tws::Reader released = std::move(pnl_updates); }
    emit_line("[ibkr] P&L stream thread exited");
}

void ibkr_position_poll_thread(Sender<BrokerEvent> tx, tws::OrderUpdates order_updates, tws::Reader pnl_updates,
                               std::shared_ptr<StreamShared> shared) {
    const IbkrBroker& broker = *shared->broker;
    const ShutdownFlag flag = broker.shutdown_flag();
    ThreadHandle(std::thread([tx, updates = std::move(order_updates), shared, flag]() mutable {
        run_guarded("ibkr order stream", [&] { ibkr_order_stream_thread(tx, std::move(updates), shared, flag); });
    }));
    ThreadHandle(std::thread([tx, pnl = std::move(pnl_updates), shared]() mutable {
        run_guarded("ibkr P&L stream", [&] { ibkr_pnl_thread(tx, std::move(pnl), shared); });
    }));
    // A refresh's list goes out through the same channel, behind the polls'.
    const auto outlet = std::make_shared<StreamPositionsOutlet>(tx, shared);
    broker.attach_positions_outlet(outlet);
    const IbkrOptions& o = shared->options;
    // A TWS that stops answering keeps its connection: said once when a poll
    // first goes unanswered, and once when one is answered again.
    bool silent = false;
    bool stop = false;
    while (!stop) {
        for (int tick = 0; tick < o.poll_ticks; ++tick) {
            // A connection that has ended takes the stream with it.
            if (flag->load(std::memory_order_relaxed) || broker.connection_lost()) {
                stop = true;
                break;
            }
            // A switch shows within a tick, and its positions come at once.
            const AccountAnnouncer::Outcome seen = shared->announcer.announce(tx, broker);
            if (seen == AccountAnnouncer::Outcome::ReceiverGone) {
                stop = true;
                break;
            }
            if (seen == AccountAnnouncer::Outcome::Switched) break;
            std::this_thread::sleep_for(o.poll_tick);
        }
        if (stop) break;
        auto client = broker.ibkr_client();
        if (!client) break;
        IbkrBroker::AskedPositions asked =
            broker.fetch_positions_in_turn(*client.value(), client.value()->bounds().background);
        client.value().reset();
        if (asked.unanswered != silent) {
            silent = asked.unanswered;
            const BrokerEvent::Answering said{!silent, silent ? broker.positions_shown_ms() : std::nullopt};
            if (!shared->announcer.send(tx, broker, said)) break;
        }
        // A failed fetch sends nothing: the shown list stays as it was.
        if (!asked.positions) continue;
        if (o.poll_fetched) o.poll_fetched();
        std::vector<Position> positions = std::move(asked.positions).value();
        if (broker.deliver_positions(asked.ticket, asked.account, positions) == IbkrBroker::Delivery::ReceiverGone) {
            break;
        }
    }
    emit_line("[ibkr] position polling thread exited");
}

}  // namespace

Result<StreamHandles> IbkrStreamStarter::operator()() {
    auto [tx, rx] = make_channel<BrokerEvent>();
    auto shared = std::make_shared<StreamShared>(std::move(broker), std::move(connect_account), options);
    std::thread poll([tx = std::move(tx), updates = std::move(order_updates), pnl = std::move(pnl_updates),
                      shared]() mutable {
        run_guarded("ibkr position polling", [&] {
            ibkr_position_poll_thread(std::move(tx), std::move(updates), std::move(pnl), shared);
        });
    });
    shutdown_flag.reset();
    return StreamHandles{std::move(rx), ThreadHandle(std::move(poll))};
}

}  // namespace halvoran::ibkr
