/*
 * Implements the Interactive Brokers broker over one shared TWS client: placing orders, confirmed
 * cancels, symbol and contract lookups, account switching, and positions and orders refreshes.
 * Every method that talks to TWS first copies a handle of the live client under client_mutex_, so
 * shutdown can drop the client while calls that already hold a handle finish on it. Positions
 * lists are numbered when their request goes out and pass through deliver_positions under
 * positions_mutex_, which drops a list asked for before one already delivered. Replies are read
 * from a per-request reader, and one deadline covers the whole exchange through left_until.
 */
#include "ibkr_broker.hpp"

#include <utility>

#include "fetch.hpp"
#include "lines.hpp"
#include "mapping.hpp"

namespace halvoran::ibkr {

namespace {

using Clock = std::chrono::steady_clock;

// place_order and instrument_details both build their contract here, so both reach only US-dollar
// stocks routed through SMART.
tws::ContractQuery stock_contract(std::string_view symbol) {
    tws::ContractQuery c;
    c.symbol = std::string(symbol);
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

// Warnings TWS attaches to an order id (information codes and the order
// message warning) say nothing about the cancel itself.
bool is_order_warning(const tws::ErrorMessage& e) { return e.is_notice() || e.code == 399; }

// TWS reports a confirmed cancel as this error code.
constexpr int kOrderCancelled = 202;

// Puts "; " only between pieces: {"a","b"} gives "a; b", and an empty list gives "". A leading
// empty piece adds no separator, so {"", "b"} gives "b".
std::string joined_trading_hours(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += "; ";
        out += p;
    }
    return out;
}

// The three short-locate methods share this one error.
Result<void> short_locate_unsupported() { return CoreError::http("Short locate not supported"); }

}  // namespace

// Uses the system clock, not the steady clock used for deadlines, because the value is an epoch
// timestamp rather than a bound.
std::int64_t epoch_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// positions_ms seeds positions_shown_ms_. positions_delivered_ starts at 0, so the first ticket,
// 1, is never Superseded.
IbkrBroker::IbkrBroker(ShutdownFlag shutdown_flag, std::shared_ptr<tws::Client> client, std::string account,
                       std::optional<std::int64_t> positions_ms)
    : shutdown_flag_(std::move(shutdown_flag)),
      client_(std::move(client)),
      account_(std::move(account)),
      positions_shown_ms_(positions_ms) {}

// Hands out a copy of the shared pointer. A caller keeps the client alive even if shutdown clears
// client_ right after, and the lock guards only this read.
Result<std::shared_ptr<tws::Client>> IbkrBroker::ibkr_client() const {
    std::lock_guard lock(client_mutex_);
    if (!client_) return CoreError::config("IBKR client disconnected");
    return client_;
}

// A shared lock, so readers run alongside each other and only switch_account excludes them.
std::string IbkrBroker::account() const {
    std::shared_lock lock(account_mutex_);
    return account_;
}

// After shutdown ibkr_client fails, so this reports false rather than a lost connection.
bool IbkrBroker::connection_lost() const {
    auto client = ibkr_client();
    return client && client.value()->connection_ended();
}

IbkrBroker::AskedPositions IbkrBroker::fetch_positions_in_turn(tws::Client& client,
                                                               std::chrono::milliseconds bound) const {
    // The account is read once here, so the list stays labelled with the account it was fetched
    // for even if switch_account runs during the fetch.
    AskedPositions asked{0, account(), std::vector<Position>{}};
    // Numbered while the request holds the client's one positions slot, so
    // the numbers follow the order in which TWS gets the requests.
    asked.positions = fetch_positions(client, asked.account, bound, [&] { asked.ticket = ++positions_asked_; },
                                      &asked.unanswered);
    return asked;
}

IbkrBroker::Delivery IbkrBroker::deliver_positions(std::uint64_t ticket, const std::string& account,
                                                   std::vector<Position>& positions) const {
    // Held across the send, so the channel holds the lists in ticket order.
    std::lock_guard lock(positions_mutex_);
    // The test is strict. If tickets 3 and 4 are in flight and 4 arrives first,
    // positions_delivered_ becomes 4 and 3 comes back Superseded. A ticket equal to the last one
    // delivered still passes.
    if (ticket < positions_delivered_) return Delivery::Superseded;
    // The ticket and the shown time are recorded before the outlet is checked. A NoOutlet or
    // ReceiverGone list therefore still counts as delivered, and the caller is the one to show it.
    positions_delivered_ = ticket;
    positions_shown_ms_ = epoch_ms_now();
    // The outlet is held only weakly, so it may already be destroyed.
    const std::shared_ptr<PositionsOutlet> outlet = positions_outlet_.lock();
    if (!outlet) return Delivery::NoOutlet;
    // On NoOutlet the list is never moved, so the caller still holds it whole.
    return outlet->send(account, std::move(positions)) ? Delivery::Queued : Delivery::ReceiverGone;
}

std::optional<std::int64_t> IbkrBroker::positions_shown_ms() const {
    std::lock_guard lock(positions_mutex_);
    return positions_shown_ms_;
}

void IbkrBroker::attach_positions_outlet(std::weak_ptr<PositionsOutlet> outlet) const {
    std::lock_guard lock(positions_mutex_);
    positions_outlet_ = std::move(outlet);
}

Result<std::string> IbkrBroker::place_order(std::string_view symbol, std::string_view side,
                                            std::string_view order_type, double quantity,
                                            std::optional<double> limit_price, std::optional<double> /*stop_price*/,
                                            std::string_view time_in_force,
                                            std::optional<std::string_view> /*position_effect*/,
                                            std::optional<std::string_view> /*instrument_id*/) const {
    // Side, type and time in force are checked before the client is touched, so a rejected order
    // spends no order id.
    Result<OrderTerms> terms = order_terms_for(side, order_type, limit_price, time_in_force);
    if (!terms) return std::move(terms).take_error();
    tws::OrderRequest order;
    order.action = terms.value().action;
    order.total_quantity = quantity;
    order.order_type = terms.value().order_type;
    order.lmt_price = terms.value().limit_price;
    order.tif = terms.value().tif;
    order.account = account();
    auto client = ibkr_client();
    if (!client) return std::move(client).take_error();
    // Used up even when the send fails: TWS refuses a reused id.
    const int order_id = client.value()->take_order_id();
    if (auto sent = client.value()->place_order(order_id, stock_contract(symbol), order); !sent) {
        return CoreError::config("Failed to place order: " + tws::client_error_text(sent.error()));
    }
    // The returned id is the text cancel_order later parses back.
    return "Order " + std::to_string(order_id) + " submitted";
}

Result<std::string> IbkrBroker::cancel_order(std::string_view /*account_id*/, std::string_view order_id) const {
    // Accepts an optional sign, so "+12" names order 12. Anything with non-digits is refused
    // before TWS is asked.
    const std::optional<std::int32_t> id = read_order_id(order_id);
    if (!id) return CoreError::config("Invalid order ID: " + std::string(order_id));
    auto client = ibkr_client();
    if (!client) return std::move(client).take_error();
    const auto bound = client.value()->bounds().foreground;
    Result<tws::Reader> reader = client.value()->cancel_order(*id);
    if (!reader) return CoreError::config("Failed to cancel order: " + tws::client_error_text(reader.error()));
    // One deadline for the whole loop: with a bound of 5000 ms, if warnings take 3000 ms, the next
    // read gets only 2000 ms.
    const auto deadline = Clock::now() + bound;
    const auto failed = [](std::string reason) { return CoreError::config("Failed to cancel order: " + reason); };
    // Only TWS's confirmation makes a cancel: a trader who reads "cancelled"
    // for an order that still works is worse off than one told it failed.
    while (true) {
        // Reads until a confirmation or a failure. Messages that are neither an order status nor
        // an error are passed over, and so is a status such as "Submitted".
        Result<std::optional<tws::Message>> next = reader.value().next(left_until(deadline));
        if (!next) {
            if (tws::is_bound_hit(next.error())) {
                // The message names the full bound, not what was left of it.
                return failed("TWS did not confirm the cancel within " + std::to_string(bound.count()) + " ms");
            }
            return failed(tws::client_error_text(next.error()));
        }
        // An empty message means the reader's stream ended.
        if (!next.value()) return failed("the connection to TWS ended before it confirmed the cancel");
        const tws::Message& m = *next.value();
        if (const auto* status = std::get_if<tws::OrderStatus>(&m)) {
            if (status->status == "Cancelled" || status->status == "ApiCancelled") break;
        } else if (const auto* error = std::get_if<tws::ErrorMessage>(&m)) {
            // Code 202 confirms the cancel. Notices and the 399 warning are skipped, and any other
            // error fails with TWS's own text.
            if (error->code == kOrderCancelled) break;
            if (!is_order_warning(*error)) return failed(error->text);
        }
    }
    return "Order " + std::to_string(*id) + " cancelled";
}

Result<std::string> IbkrBroker::close_position(std::string_view /*position_code*/, std::string_view symbol) const {
    return CoreError::config("Use close_symbol_position for " + std::string(symbol) + " instead");
}

Result<std::vector<SymbolSuggestion>> IbkrBroker::search_symbols(std::string_view query) const {
    auto client = ibkr_client();
    if (!client) return std::move(client).take_error();
    const auto failed = [](std::string reason) { return CoreError::config("Symbol search failed: " + reason); };
    // The search reads exactly one reply with the full foreground bound; there is no loop and no
    // end marker.
    Result<tws::Reader> reader = client.value()->request_matching_symbols(query);
    if (!reader) return failed(tws::client_error_text(reader.error()));
    Result<std::optional<tws::Message>> next = reader.value().next(client.value()->bounds().foreground);
    if (!next) return failed(tws::client_error_text(next.error()));
    std::vector<SymbolSuggestion> out;
    // A stream that ended before any reply gives an empty list, not an error.
    if (!next.value()) return out;
    const auto* samples = std::get_if<tws::SymbolSamples>(&*next.value());
    // A first reply of any other kind fails the search.
    if (!samples) return failed("an unexpected reply to the symbol search");
    for (const tws::SymbolSample& s : samples->samples) {
        SymbolSuggestion suggestion;
        suggestion.id = std::to_string(s.con_id);
        suggestion.name = s.symbol;
        // An empty description is treated as no description.
        if (s.description && !s.description->empty()) suggestion.description = s.description;
        suggestion.type = security_type_name(s.sec_type);
        // A matching-symbols row names no routing exchange; orders go SMART.
        suggestion.exchange = "Exchange(\"SMART\")";
        out.push_back(std::move(suggestion));
    }
    return out;
}

Result<Instrument> IbkrBroker::instrument_details(std::string_view symbol) const {
    auto client = ibkr_client();
    if (!client) return std::move(client).take_error();
    const auto failed = [](std::string reason) { return CoreError::config("Contract details failed: " + reason); };
    Result<tws::Reader> reader = client.value()->request_contract_details(stock_contract(symbol));
    if (!reader) return failed(tws::client_error_text(reader.error()));
    // Rows are drained up to ContractDetailsEnd, and only the first row is kept. Any reader error,
    // including running out of the bound, fails the lookup.
    const auto deadline = Clock::now() + client.value()->bounds().foreground;
    std::optional<tws::ContractDetails> first;
    while (true) {
        Result<std::optional<tws::Message>> next = reader.value().next(left_until(deadline));
        if (!next) return failed(tws::client_error_text(next.error()));
        if (!next.value()) return failed("the connection ended before the end of the contract details");
        tws::Message& m = *next.value();
        if (auto* row = std::get_if<tws::ContractDetails>(&m)) {
            if (!first) first = std::move(*row);
        } else if (std::holds_alternative<tws::ContractDetailsEnd>(m)) {
            break;
        }
    }
    // An end marker with no rows before it means the symbol matched nothing.
    if (!first) return CoreError::config("No contract found for " + std::string(symbol));
    Instrument i;
    i.id = std::to_string(first->contract.con_id);
    i.symbol = first->contract.symbol;
    // TWS sends no contract description in these rows; the long name stands in.
    i.description = first->long_name;
    i.type = security_type_name(first->contract.sec_type);
    i.currency = first->contract.currency;
    // A minimum tick of zero or below is left unset rather than shown as an increment.
    if (first->min_tick && *first->min_tick > 0.0) i.price_increment = first->min_tick;
    // A multiplier that read_decimal_number cannot parse leaves the field empty.
    if (!first->contract.multiplier.empty()) i.multiplier = read_decimal_number(first->contract.multiplier);
    if (!first->trading_hours.empty()) i.trading_hours = joined_trading_hours(first->trading_hours);
    return i;
}

Result<void> IbkrBroker::switch_account(std::string_view account_id) const {
    // The exclusive lock waits out any account() reader. Fetches that already captured the old id
    // keep it, and later orders and fetches use the new one.
    std::unique_lock lock(account_mutex_);
    account_ = std::string(account_id);
    return {};
}

Result<void> IbkrBroker::subscribe_quotes(const std::vector<std::string_view>& /*symbols*/) const { return {}; }

Result<void> IbkrBroker::request_order_history(std::int64_t /*from_ms*/, std::int64_t /*to_ms*/) const { return {}; }

// An empty optional means the list went onto the stream or was outdone by a newer one. A value
// means the caller must show the list itself.
Result<std::optional<std::vector<Position>>> IbkrBroker::refresh_positions() const {
    auto client = ibkr_client();
    if (!client) return std::move(client).take_error();
    AskedPositions asked = fetch_positions_in_turn(*client.value(), client.value()->bounds().foreground);
    // On a failed fetch nothing is delivered, so positions_delivered_ and the shown time stay as
    // they were.
    if (!asked.positions) return std::move(asked.positions).take_error();
    std::vector<Position> positions = std::move(asked.positions).value();
    switch (deliver_positions(asked.ticket, asked.account, positions)) {
        case Delivery::Queued:
        case Delivery::Superseded:
            // On the stream behind any older list, or already outdone by a
            // newer one: the screen gets no list from here.
            return std::optional<std::vector<Position>>();
        case Delivery::ReceiverGone:
        case Delivery::NoOutlet:
            break;
    }
    return std::optional<std::vector<Position>>(std::move(positions));
}

// Open orders are not numbered; each refresh's list goes straight back to its caller.
Result<std::optional<std::vector<Order>>> IbkrBroker::refresh_orders() const {
    auto client = ibkr_client();
    if (!client) return std::move(client).take_error();
    Result<std::vector<Order>> orders = fetch_open_orders(*client.value(), client.value()->bounds().foreground);
    if (!orders) return std::move(orders).take_error();
    return std::optional<std::vector<Order>>(std::move(orders).value());
}

Result<void> IbkrBroker::short_locate_issue(std::string_view /*symbol*/, std::int64_t /*quantity*/) const {
    return short_locate_unsupported();
}
Result<void> IbkrBroker::short_locate_accept(std::string_view /*short_locate_order_id*/) const {
    return short_locate_unsupported();
}
Result<void> IbkrBroker::short_locate_decline(std::string_view /*locate_id*/) const {
    return short_locate_unsupported();
}

void IbkrBroker::shutdown() const noexcept {
    emit_line("[ibkr] disconnect: setting shutdown flag");
    // Set before the client goes, so a thread that finds no client also
    // finds the flag.
    shutdown_flag_->store(true, std::memory_order_relaxed);
    std::shared_ptr<tws::Client> dropped;
    {
        std::lock_guard lock(client_mutex_);
        // The pointer is moved out under the lock so that the release below happens after the lock
        // is let go.
        dropped = std::move(client_);
        client_.reset();
    }
    // A fetch on a stream thread may hold the connection open a while yet;
    // the order-stream thread must not wait for that to see the flag.
    if (dropped) dropped->end_order_updates();
    // Released outside the lock: the last handle closes the socket and joins
    // the client's reader thread.
    const bool had_client = dropped != nullptr;
    dropped.reset();
    // A second shutdown finds client_ already empty and reports it.
    emit_line(had_client ? "[ibkr] disconnect: client dropped, subscriptions will unblock"
                         : "[ibkr] disconnect: client already gone");
}

}  // namespace halvoran::ibkr
