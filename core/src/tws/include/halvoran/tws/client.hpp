#pragma once

// A TWS API socket client for the requests the Interactive Brokers connection
// makes, and nothing more. It announces server versions 100..176.
//
// One reader thread per connection decodes what TWS sends and routes it:
// - by request id: account summary, P&L, symbol samples, contract details,
//   and the errors TWS reports for those requests;
// - keyless: managed accounts to the pending request, positions to the one
//   positions reader, open orders and their end to the one open-orders reader;
// - order messages (open orders, order statuses, executions, commission
//   reports, errors for an order id) to every order-update subscription, and
//   copies to a pending open-orders reader and to a cancel waiting on that id.
// Notices (id -1, codes 2100-2169) never end a request.
//
// Every failure is a CoreError::Io whose text is `client_error_text`; nothing
// throws. Every wait has a bound: a hit bound is a failure of that wait only.

#include "halvoran/error.hpp"
#include "halvoran/tws/messages.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace halvoran::tws {

// Versions this client speaks; the negotiated one lies in this range.
inline constexpr int kMinServerVersion = 100;
inline constexpr int kMaxServerVersion = 176;

// Request ids start here and order ids must stay below, so an error TWS sends
// for an id can never be taken for the wrong kind of waiter.
inline constexpr int kFirstRequestId = 0x40000000;

struct Bounds {
    // Each stage of a connect: the TCP connect, the version reply, NEXT_VALID_ID.
    std::chrono::milliseconds connect_stage{30000};
    // Suggested for waits on the terminal's main thread.
    std::chrono::milliseconds foreground{10000};
    // Suggested for fetches of background threads.
    std::chrono::milliseconds background{30000};
};

// A contract as a request names it (contract details, orders).
struct ContractQuery {
    int con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string last_trade_date_or_contract_month;
    double strike = 0.0;
    std::string right;
    std::string multiplier;
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
    std::string local_symbol;
    std::string trading_class;
    bool include_expired = false;
    std::string sec_id_type;
    std::string sec_id;
    // Sent with contract details from server version 176 on.
    std::string issuer_id;
};

// The PLACE_ORDER fields, with the defaults of a plain order. An absent
// optional goes out as "unset". Orders that need one of the conditional blocks
// (combo legs, delta-neutral, scale, hedge, algo, conditions, pegged-to-
// benchmark, PEG BEST / PEG MID) are refused rather than sent half-written.
struct OrderRequest {
    std::string action;
    double total_quantity = 0.0;
    std::string order_type;
    std::optional<double> lmt_price;
    std::optional<double> aux_price;
    std::string tif;
    std::string oca_group;
    std::string account;
    std::string open_close;
    int origin = 0;
    std::string order_ref;
    bool transmit = true;
    int parent_id = 0;
    bool block_order = false;
    bool sweep_to_fill = false;
    int display_size = 0;
    int trigger_method = 0;
    bool outside_rth = false;
    bool hidden = false;
    std::string shares_allocation;
    double discretionary_amt = 0.0;
    std::string good_after_time;
    std::string good_till_date;
    std::string fa_group;
    std::string fa_method;
    std::string fa_percentage;
    std::string fa_profile;
    std::string model_code;
    int short_sale_slot = 0;
    std::string designated_location;
    int exempt_code = -1;
    int oca_type = 0;
    std::string rule80a;
    std::string settling_firm;
    bool all_or_none = false;
    std::optional<int> min_qty;
    std::optional<double> percent_offset;
    bool e_trade_only = false;
    bool firm_quote_only = false;
    std::optional<double> nbbo_price_cap;
    int auction_strategy = 0;
    std::optional<double> starting_price;
    std::optional<double> stock_ref_price;
    std::optional<double> delta;
    std::optional<double> stock_range_lower;
    std::optional<double> stock_range_upper;
    bool override_percentage_constraints = false;
    std::optional<double> volatility;
    std::optional<int> volatility_type;
    std::string delta_neutral_order_type;
    std::optional<double> delta_neutral_aux_price;
    bool continuous_update = false;
    std::optional<int> reference_price_type;
    std::optional<double> trail_stop_price;
    std::optional<double> trailing_percent;
    std::optional<int> scale_init_level_size;
    std::optional<int> scale_subs_level_size;
    std::optional<double> scale_price_increment;
    std::string scale_table;
    std::string active_start_time;
    std::string active_stop_time;
    std::string hedge_type;
    bool opt_out_smart_routing = false;
    std::string clearing_account;
    std::string clearing_intent;
    bool not_held = false;
    std::string algo_strategy;
    std::string algo_id;
    bool what_if = false;
    std::string order_misc_options;
    bool solicited = false;
    bool randomize_size = false;
    bool randomize_price = false;
    // From server version 102 on.
    std::string adjusted_order_type;
    std::optional<double> trigger_price;
    std::optional<double> lmt_price_offset;
    std::optional<double> adjusted_stop_price;
    std::optional<double> adjusted_stop_limit_price;
    std::optional<double> adjusted_trailing_amount;
    int adjustable_trailing_unit = 0;
    // Later additions, each sent only from the server version that knows it;
    // a value set for a server that does not is refused.
    std::string ext_operator;                  // 105
    std::string soft_dollar_tier_name;         // 106
    std::string soft_dollar_tier_value;        // 106
    std::optional<double> cash_qty;            // 111
    std::string mifid2_decision_maker;         // 138
    std::string mifid2_decision_algo;          // 138
    std::string mifid2_execution_trader;       // 139
    std::string mifid2_execution_algo;         // 139
    bool dont_use_auto_price_for_hedge = false;  // 141
    bool is_oms_container = false;             // 145
    bool discretionary_up_to_limit_price = false;  // 148
    std::optional<int> use_price_mgmt_algo;    // 151
    std::optional<int> duration;               // 158
    std::optional<int> post_to_ats;            // 160
    bool auto_cancel_parent = false;           // 162
    std::string advanced_error_override;       // 166
    std::string manual_order_time;             // 169
};

namespace detail {
struct Connection;
struct Inbox;
}  // namespace detail

// The replies of one request, in arrival order. It never owns the client:
// once the client is released the reader sees the end of its stream.
// Releasing it unregisters it and sends the request's cancel (account
// summary, positions, P&L) unless `cancel` already did or the connection is
// gone.
class Reader {
public:
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();

    // Waits at most `bound` for the next message.
    // - a message;
    // - nullopt: the stream ended (TWS closed the connection in order, or the
    //   client was released), now and on every later call;
    // - an error: TWS reported an error for this request, a reply failed to
    //   decode, the connection was reset (`is_connection_reset`) or broke the
    //   protocol; the stream has ended after it. A hit bound is an error too,
    //   but the reader stays usable.
    Result<std::optional<Message>> next(std::chrono::milliseconds bound);

    // Sends the request's cancel now, once; a request without one sends nothing.
    void cancel();

    // The request id, or -1 for keyless requests; the order id of a cancel.
    int id() const { return id_; }

private:
    friend class Client;
    Reader(std::shared_ptr<detail::Inbox> inbox, std::weak_ptr<detail::Connection> conn, int id);
    void release();

    std::shared_ptr<detail::Inbox> inbox_;
    std::weak_ptr<detail::Connection> conn_;
    int id_ = -1;
};

// The order-related messages TWS sends of its own accord: OpenOrder,
// OrderStatus, Execution, CommissionReport and ErrorMessage for an order id.
// Opening one sends nothing to TWS. It never owns the client.
class OrderUpdates {
public:
    OrderUpdates(OrderUpdates&&) noexcept;
    OrderUpdates& operator=(OrderUpdates&&) noexcept;
    OrderUpdates(const OrderUpdates&) = delete;
    OrderUpdates& operator=(const OrderUpdates&) = delete;
    ~OrderUpdates();

    // Never waits: the next update, or nothing (none waiting, or ended).
    std::optional<Message> poll();
    // Waits at most `bound`; nullopt on a hit bound or once ended.
    std::optional<Message> next(std::chrono::milliseconds bound);
    // True once the connection behind it has ended and the queue is drained.
    bool ended() const;

private:
    friend class Client;
    OrderUpdates(std::shared_ptr<detail::Inbox> inbox, std::weak_ptr<detail::Connection> conn);
    void release();

    std::shared_ptr<detail::Inbox> inbox_;
    std::weak_ptr<detail::Connection> conn_;
};

// One TWS API connection, shared by the threads that use it. Releasing the
// last handle closes the socket, stops the reader thread and ends every
// reader and subscription.
class Client {
public:
    // Opens the socket, sends the handshake and START_API with `client_id`,
    // and returns once NEXT_VALID_ID has arrived. Failure texts hold
    // "Connection refused" when nothing listens, and "connection reset" when
    // TWS closed or reset the socket before it was ready (a client id in use).
    // Once `stop` is asked for, the connect fails at once ("the connect was
    // abandoned") and closes its socket.
    static Result<std::shared_ptr<Client>> connect(std::string host, std::uint16_t port, int client_id,
                                                   Bounds bounds = {}, std::stop_token stop = {});

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    int server_version() const;
    // The time text of the version reply.
    std::string connection_time() const;
    int client_id() const { return client_id_; }
    const Bounds& bounds() const { return bounds_; }
    // The MANAGED_ACCTS TWS sent while connecting, when it sent one.
    std::optional<ManagedAccounts> managed_accounts_at_connect() const;

    // The next order id, used up by the call. Seeded by NEXT_VALID_ID.
    int take_order_id();

    // True once the connection has ended: TWS closed or reset it, broke the
    // protocol, or stopped reading in the middle of a frame. A refused or
    // timed-out request leaves it open.
    bool connection_ended() const;

    // Drops the current connection and makes a fresh one with the same host,
    // port and client id. Readers and subscriptions of the old connection
    // have ended by then. `stop` ends the new connect as it does `connect`;
    // after `close` the redial fails.
    Result<void> redial(std::stop_token stop = {});

    // Ends the connection for good, from any thread and without waiting:
    // the socket is shut down, every reader, subscription and slot wait ends
    // at once with a failure, and later requests and redials fail. For a
    // caller that gives up on the client while another thread waits on it.
    void close();

    // REQ_MANAGED_ACCTS; the reader gets the next MANAGED_ACCTS.
    Result<Reader> request_managed_accounts();
    // REQ_ACCOUNT_SUMMARY: rows, then AccountSummaryEnd; cancelled on release.
    Result<Reader> request_account_summary(std::string_view group, std::string_view tags);
    // REQ_POSITIONS: rows of every account, then PositionEnd; cancelled on
    // release. Positions carry no request id, so one positions reader lives
    // at a time: this waits at most `bound` for an earlier one to be released.
    Result<Reader> request_positions(std::chrono::milliseconds bound);
    // REQ_ALL_OPEN_ORDERS: OpenOrder, OrderStatus and the other order
    // messages, then OpenOrderEnd. One at a time, like positions.
    Result<Reader> request_open_orders(std::chrono::milliseconds bound);
    // REQ_MATCHING_SYMBOLS (server version 108 on): one SymbolSamples.
    Result<Reader> request_matching_symbols(std::string_view pattern);
    // REQ_CONTRACT_DATA: ContractDetails rows, then ContractDetailsEnd.
    Result<Reader> request_contract_details(const ContractQuery& contract);
    // REQ_PNL (server version 127 on): Pnl updates until released, which
    // sends CANCEL_PNL while the connection lives.
    Result<Reader> request_pnl(std::string_view account, std::string_view model_code);

    // PLACE_ORDER; TWS answers on the order-update subscription.
    Result<void> place_order(int order_id, const ContractQuery& contract, const OrderRequest& order);
    // CANCEL_ORDER; the reader gets what TWS then sends for that order id.
    Result<Reader> cancel_order(int order_id, std::string_view manual_cancel_time = {});

    // Fails only when the connection has already ended.
    Result<OrderUpdates> subscribe_order_updates();
    // Ends every order-update subscription now, so their waits return at once
    // and report ended, while another handle may still hold the connection.
    void end_order_updates();

private:
    Client(std::string host, std::uint16_t port, int client_id, Bounds bounds);
    std::shared_ptr<detail::Connection> current() const;
    Result<Reader> keyless_request(int kind, std::chrono::milliseconds bound);
    static Reader make_reader(std::shared_ptr<detail::Inbox> inbox, std::weak_ptr<detail::Connection> conn,
                              int id);

    struct State;
    std::string host_;
    std::uint16_t port_;
    int client_id_;
    Bounds bounds_;
    std::unique_ptr<State> state_;
};

// True when the failure is the peer resetting the socket (or closing it
// during the handshake), the case in which a caller may `redial`.
bool is_connection_reset(const CoreError& error);

// True when a wait of the client ran into its bound; the connection lives on.
bool is_bound_hit(const CoreError& error);

// The client's own failure text, without the display prefix of CoreError.
std::string client_error_text(const CoreError& error);

}  // namespace halvoran::tws
