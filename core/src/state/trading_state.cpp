/*
 * Applies broker events to a TradingState and writes optional diagnostic lines about them. apply
 * hands each event's variant to an Applier, whose overloads change the state. Account events
 * switch the current account, restore its cached metrics and clear the per-account lists. Order
 * and position lists that arrive while no account is current are parked by account id, and they
 * are adopted when an account list names a current account. Instruments, quotes and short locates
 * are merged by key, while routes, settings and destinations are replaced. Lines are built only
 * while debugging of the State module is on, and they go to the sink set by set_state_line_sink,
 * or else to stderr.
 */
#include "halvoran/trading_state.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "halvoran/debug.hpp"
#include "halvoran/number_format.hpp"
#include "halvoran/text.hpp"

namespace halvoran {

namespace {

// A plain atomic pointer: trivially destructible, so a detached thread may
// still log while the process exits.
std::atomic<StateLineSink> g_sink{nullptr};

void emit(std::string_view line) {
    // The acquire load pairs with the exchange in set_state_line_sink. The sink is read again for
    // every line, so a new sink applies from the next line on.
    const StateLineSink sink = g_sink.load(std::memory_order_acquire);
    (sink ? sink : write_stderr_line)(line);
}

// Applier reads this once when it is built, so a change made during an event applies from the next
// event.
bool debug_on() { return debug_enabled(DebugModule::State); }

// --- Value texts of the diagnostic lines -------------------------------------

// Broker texts printed as they are, with control characters made visible.
std::string plain(std::string_view text) { return escape_controls(text); }


std::string opt_text(const std::optional<std::string>& v) {
    return v ? "Some(" + quote_text(*v) + ")" : std::string("None");
}

const char* flag(bool b) { return b ? "true" : "false"; }

std::string text_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quote_text(items[i]);
    }
    out += "]";
    return out;
}

// Maps print with their keys in ascending order, so that a line does not
// depend on the hash map's layout.
template <class Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& m) {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(m.size());
    for (const auto& e : m) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    return entries;
}

template <class Map, class Value>
std::string map_text(const Map& m, Value&& value_text) {
    std::string out = "{";
    bool first = true;
    for (const auto* e : sorted_entries(m)) {
        if (!first) out += ", ";
        first = false;
        out += quote_text(e->first);
        out += ": ";
        out += value_text(e->second);
    }
    out += "}";
    return out;
}

std::string text_map(const auto& m) {
    return map_text(m, [](const std::string& v) { return quote_text(v); });
}

// --- Rules ---------------------------------------------------------------------

// Positions without a symbol take the symbol of the first instrument whose id
// equals their instrumentId (which may itself have no symbol).
void fill_symbols(std::vector<Position>& positions, const std::vector<Instrument>& instruments) {
    for (Position& p : positions) {
        // Positions that already have a symbol, or that lack a key or an instrument id, are left
        // as they are.
        if (p.symbol || !p.position_key || !p.position_key->instrument_id) continue;
        const std::string& wanted = *p.position_key->instrument_id;
        const auto it = std::find_if(instruments.begin(), instruments.end(),
                                     [&](const Instrument& i) { return i.id && *i.id == wanted; });
        if (it != instruments.end()) p.symbol = it->symbol;
    }
}

template <class T>
std::optional<T> take_entry(std::unordered_map<std::string, T>& map, const std::string& key) {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    std::optional<T> out(std::move(it->second));
    map.erase(it);
    return out;
}

class Applier {
public:
    explicit Applier(TradingState& s) : s_(s), debug_(debug_on()) {}

    // The order of steps matters. The lists are cleared before the parked ones for the new current
    // id are adopted, so adopted lists are not cleared afterwards. Both parking maps are emptied
    // at the end, even when the event names no current account.
    void operator()(BrokerEvent::Accounts& e) {
        const std::optional<std::string> old_id = s_.current_account_id();
        const std::optional<std::string> new_id =
            e.current ? std::optional<std::string>(e.current->id) : std::nullopt;
        if (debug_) {
            emit("[state] ACCOUNTS: old_current=" + opt_text(old_id) + " new_current=" +
                 opt_text(new_id) + " available=" + std::to_string(e.available.size()));
        }
        // Two absent ids compare equal, so an event that still has no current account resets
        // nothing. Going from no account to some account counts as a change.
        if (old_id != new_id) {
            s_.metrics = cached_metrics(new_id);
            s_.positions.clear();
            s_.orders.clear();
            if (debug_) {
                emit(std::string("[state] Account changed \u2014 metrics_cached=") +
                     flag(s_.metrics.has_value()));
            }
        }
        s_.current_account = std::move(e.current);
        s_.accounts = std::move(e.available);
        if (s_.current_account) {
            const std::string& id = s_.current_account->id;
            if (auto positions = take_entry(s_.buffered_positions, id)) {
                fill_symbols(*positions, s_.instruments);
                s_.positions = std::move(*positions);
                if (debug_) {
                    emit("[state] Applying " + std::to_string(s_.positions.size()) +
                         " buffered positions for account " + plain(id));
                }
            }
            if (auto orders = take_entry(s_.buffered_orders, id)) {
                s_.orders = std::move(*orders);
                if (debug_) {
                    emit("[state] Applying " + std::to_string(s_.orders.size()) +
                         " buffered orders for account " + plain(id));
                }
            }
        }
        // Lists set aside for any other account are stale now.
        s_.buffered_positions.clear();
        s_.buffered_orders.clear();
    }

    // Only an account already in the accounts list can be switched to; an unknown id leaves the
    // state untouched. Metrics are reloaded from the cache even for the same account, but the
    // lists are cleared only when the id changes.
    void operator()(BrokerEvent::AccountSwitched& e) {
        const std::optional<std::string> old_id = s_.current_account_id();
        if (debug_) {
            emit("[state] ACCOUNT_SWITCHED: old=" + opt_text(old_id) + " new=" + plain(e.account_id));
        }
        const auto it = std::find_if(s_.accounts.begin(), s_.accounts.end(),
                                     [&](const Account& a) { return a.id == e.account_id; });
        if (it == s_.accounts.end()) {
            if (debug_) {
                emit("[state] ACCOUNT_SWITCHED: account " + plain(e.account_id) +
                     " not found in accounts list");
            }
            return;
        }
        // Comparing an absent old id with the new id gives false, so a switch from no account
        // always clears the lists.
        const bool same = old_id == e.account_id;
        s_.current_account = *it;
        s_.metrics = cached_metrics(e.account_id);
        if (!same) {
            s_.positions.clear();
            s_.orders.clear();
        }
        if (debug_) {
            emit("[state] Switched to account " + plain(e.account_id) + ", same=" + flag(same) +
                 ", metrics_cached=" + flag(s_.metrics.has_value()));
        }
    }

    void operator()(BrokerEvent::Metrics& e) {
        // Metrics with an empty account id, or metrics that arrive while no account is current,
        // apply to the shown state.
        const bool matches = s_.account_matches(e.account_id);
        if (debug_) {
            emit("[state] ACCOUNT_METRICS accountId=" + quote_text(e.account_id) +
                 " current=" + opt_text(s_.current_account_id()) + " matches=" + flag(matches));
        }
        // Metrics for any named account are cached, not only for the current one, so a later
        // switch can show them at once.
        if (!e.account_id.empty()) s_.metrics_cache[e.account_id] = e.metrics;
        if (matches) {
            if (debug_) {
                emit("[state] Metrics values: equity=" + format_debug(e.metrics.equity) +
                     " bp=" + format_debug(e.metrics.stock_buying_power) +
                     " openPl=" + format_debug(e.metrics.open_pl) +
                     " dayRpl=" + format_debug(e.metrics.day_closed_pl));
            }
            s_.metrics = std::move(e.metrics);
        }
    }

    void operator()(BrokerEvent::Orders& e) {
        // Three cases apply. With no current account and a named id, the list is parked under that
        // id. With an empty id, a matching id or no current account, it replaces the shown list.
        // Lists for any other account are dropped.
        if (!s_.current_account && !e.account_id.empty()) {
            s_.buffered_orders[e.account_id] = std::move(e.orders);
        } else if (s_.account_matches(e.account_id)) {
            s_.orders = std::move(e.orders);
        }
    }

    void operator()(BrokerEvent::Positions& e) {
        // Parked positions get their symbols when they are adopted; shown ones get them here, from
        // the instruments known at this moment.
        if (!s_.current_account && !e.account_id.empty()) {
            s_.buffered_positions[e.account_id] = std::move(e.positions);
        } else if (s_.account_matches(e.account_id)) {
            fill_symbols(e.positions, s_.instruments);
            s_.positions = std::move(e.positions);
        }
    }

    void operator()(BrokerEvent::Instruments& e) {
        // Instruments are merged by symbol: a match replaces the whole entry, and otherwise the
        // instrument is appended.
        for (Instrument& incoming : e.instruments) {
            if (debug_) {
                const std::string fields =
                    incoming.additional_fields ? "Some(" + text_map(*incoming.additional_fields) + ")"
                                               : std::string("None");
                emit("[state] INSTRUMENT sym=" + opt_text(incoming.symbol) +
                     " additionalFields=" + fields);
            }
            // Instruments without a symbol count as one and the same symbol.
            const auto it = std::find_if(s_.instruments.begin(), s_.instruments.end(),
                                         [&](const Instrument& i) { return i.symbol == incoming.symbol; });
            if (it != s_.instruments.end()) {
                *it = std::move(incoming);
            } else {
                s_.instruments.push_back(std::move(incoming));
            }
        }
    }

    void operator()(BrokerEvent::PriceUpdate& e) {
        const Quote& q = e.quote;
        if (debug_) {
            emit("[state] PRICE_UPDATE symbol=" + plain(q.symbol) + " bid=" + format_debug(q.bid) +
                 " ask=" + format_debug(q.ask) + " last=" + format_debug(q.last));
        }
        // The first update for a symbol creates an empty quote, and the symbol is copied into it
        // only then.
        auto [it, inserted] = s_.quotes.try_emplace(q.symbol);
        Quote& stored = it->second;
        if (inserted) stored.symbol = q.symbol;
        // Absent values mean "no change".
        if (q.bid) stored.bid = q.bid;
        if (q.ask) stored.ask = q.ask;
        if (q.last) stored.last = q.last;
        if (q.time) stored.time = q.time;
    }

    void operator()(BrokerEvent::ShortLocateDestinations& e) {
        if (debug_) emit("[state] SHORT_LOCATE_DESTINATIONS: " + text_list(e.destinations));
        s_.short_locate_destinations = std::move(e.destinations);
    }

    void operator()(BrokerEvent::ShortLocateUpdate& e) {
        ShortLocateRequest& r = e.request;
        if (debug_) {
            emit("[state] SHORT_LOCATE_UPDATE: id=" + plain(r.id) + " symbol=" + plain(r.symbol) +
                 " status=" + short_locate_status_name(r.status));
        }
        // Requests are keyed by id. An update replaces the entry in place, so the list keeps the
        // order in which ids first arrived.
        const auto it = std::find_if(s_.short_locates.begin(), s_.short_locates.end(),
                                     [&](const ShortLocateRequest& x) { return x.id == r.id; });
        if (it != s_.short_locates.end()) {
            *it = std::move(r);
        } else {
            s_.short_locates.push_back(std::move(r));
        }
    }

    void operator()(BrokerEvent::OrderRejection& e) {
        if (debug_) {
            emit("[state] ORDER_REJECTION: code=" + plain(e.code) + " symbol=" + plain(e.symbol) +
                 " reason=" + plain(e.reason));
        }
        // Each order that matches gets the reason. An order matches by code when its order code or
        // order id equals the code. It matches by symbol only when its instrument equals the
        // symbol and its status is already REJECTED. When no order matches, the reason is kept
        // nowhere.
        for (Order& o : s_.orders) {
            const bool by_code = !e.code.empty() && ((o.order_code && *o.order_code == e.code) ||
                                                     (o.order_id && *o.order_id == e.code));
            const bool by_symbol = !e.symbol.empty() && o.instrument && *o.instrument == e.symbol &&
                                   o.status && *o.status == "REJECTED";
            if (by_code || by_symbol) o.reject_reason = e.reason;
        }
    }

    void operator()(BrokerEvent::DefaultRoutes& e) {
        if (debug_) {
            // Both levels of the nested map print in ascending key order.
            emit("[state] DEFAULT_ROUTES: " +
                 map_text(e.routes, [](const TextMap& inner) { return text_map(inner); }));
        }
        s_.default_routes = std::move(e.routes);
    }

    void operator()(BrokerEvent::UserSettings& e) {
        if (debug_) emit("[state] USER_SETTINGS: " + std::to_string(e.settings.size()) + " keys");
        s_.user_settings = std::move(e.settings);
    }

    // Ticks change no state.
    void operator()(BrokerEvent::Tick&) {}
    // Said on the status line; the state keeps what it shows.
    void operator()(BrokerEvent::Answering&) {}

private:
    // Returns a copy of the cached metrics; there are none when the id is absent or has not been
    // cached.
    std::optional<AccountMetrics> cached_metrics(const std::optional<std::string>& id) const {
        if (!id) return std::nullopt;
        const auto it = s_.metrics_cache.find(*id);
        if (it == s_.metrics_cache.end()) return std::nullopt;
        return it->second;
    }

    TradingState& s_;
    const bool debug_;
};

}  // namespace

void TradingState::apply(BrokerEvent event) {
    std::visit(Applier(*this), event.variant());
}

// An empty id matches any account, and while no account is current every id matches.
bool TradingState::account_matches(std::string_view account_id) const {
    return account_id.empty() || !current_account || current_account->id == account_id;
}

std::optional<std::string> TradingState::current_account_id() const {
    if (!current_account) return std::nullopt;
    return current_account->id;
}

bool TradingState::has_default_stock_route() const {
    if (!current_account) return false;
    // For account "U1" the key looked for is "DEFAULT_ORDER_ROUTE_U1 STOCK". Only its presence
    // counts, not its value.
    return user_settings.contains("DEFAULT_ORDER_ROUTE_" + current_account->id + " STOCK");
}

const char* short_locate_status_name(ShortLocateStatus status) { return to_string(status); }

StateLineSink set_state_line_sink(StateLineSink sink) noexcept {
    // The previous sink is returned so that a caller can put it back; passing nullptr sends the
    // lines to stderr again.
    return g_sink.exchange(sink, std::memory_order_acq_rel);
}

}  // namespace halvoran
