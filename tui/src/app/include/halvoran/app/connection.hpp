#pragma once

// Connecting and disconnecting: the c command with its worker thread, the
// intake of the worker's one result, and disconnect.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>

#include "halvoran/app/app.hpp"
#include "halvoran/broker.hpp"
#include "halvoran/channel.hpp"
#include "halvoran/config.hpp"
#include "halvoran/order_log.hpp"

namespace halvoran::app {

// One connect at a time: a worker runs its connect only once the one before
// it, abandoned by d, has ended (an abandoned broker connect stops at once).
struct ConnectGate {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool busy = false;
    int waiting = 0;  // workers waiting their turn
};

// The c command: refuses while connected or connecting; otherwise starts a
// detached worker on a copy of `config` and keeps the receiving end of its
// result channel and the means to stop it. A worker that cannot be started
// leaves a status text.
void start_connect(App& app);

// The worker thread's body: waits its turn at `gate` (none: no wait), runs
// `connect` (empty: the connect of the configured broker) and sends its
// result once. A result nobody receives any more is released, which closes
// the connection it holds. Throws nothing; a connect that throws, or a stop
// asked for while it waits its turn, leaves the channel without a sender.
void connect_worker(Sender<ConnectResult> tx, Config config, ConnectFunction connect, std::stop_token stop = {},
                    std::shared_ptr<ConnectGate> gate = nullptr) noexcept;

// The connect of `config.broker.broker_type`; it gives up once `stop` is
// asked for.
ConnectResult connect_configured_broker(Config config, std::stop_token stop = {});

// Pass step 1 of the event loop: takes one ConnectResult without waiting,
// when a connect is under way, and installs it.
void take_connect_result(App& app);

// Told by the event drain that every sender of the installed connection's
// event channel is gone: says so on the status line and in the debug log
// once per connection. The connection stays installed until d.
void report_event_stream_closed(App& app);

// Takes what the order loggers reported without waiting: a logger that
// failed and a gap that opened go on the status line and into the debug log,
// the rows a gap lost into the debug log.
void take_order_log_reports(App& app);

// Told by the event drain that the broker's server (only TWS says so)
// stopped answering on its open connection, or answers again: says so on the
// status line, the second only while the first is still what it shows, and
// never over a closed stream.
void report_broker_answering(App& app, const BrokerEvent::Answering& answering);

// HOME (or "." when unset or not UTF-8)/.local/share/halvoran/orders.db, read now.
std::filesystem::path order_log_path();

// Ends the connection and returns the application to its state without one:
// shutdown, Stop to the order log, a connect under way told to stop,
// connection fields, trading state, order table, selections, Order Entry
// form, active symbol, mode and status.
// Returns the handle of the order logger that was told to stop; dropping it
// lets the thread finish on its own, quit waits for it.
OrderLoggerThread disconnect(App& app);

}  // namespace halvoran::app
