#pragma once

// A fake TWS for tests and demos: the server side of the TWS API socket
// protocol on 127.0.0.1, at any server version from 100 to 176, serving one
// paper login. It writes and reads the wire on its own, sharing no encoder or
// decoder with the client, so one mistake made on both sides still shows.
//
// It records every message it receives, answers requests from its paper
// account (or from a test's handler), pushes messages at any time, and plays
// failure scripts and hostile frames.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvoran::fake_tws {

// One message received from a client: every field, the message id first.
struct Received {
    int connection = 0;
    std::vector<std::string> fields;

    int msg_id() const;
    const std::string& at(std::size_t k) const { return fields.at(k); }
};

// How a connection goes wrong, if it does.
enum class Failure {
    None,
    CloseBeforeVersion,   // reads the handshake, then closes in order
    ResetBeforeVersion,   // reads the handshake, then resets the socket
    NeverAnswer,          // reads the handshake and stays silent
    Error326ThenClose,    // after START_API: error 326 "client id in use", close
    NoNextValidId,        // version reply, then silence after START_API
};

struct FakePosition {
    std::string account;
    int con_id = 0;
    std::string symbol;
    std::string sec_type = "STK";
    std::string currency = "USD";
    double position = 0.0;
    double avg_cost = 0.0;
};

struct FakeOrder {
    int order_id = 0;
    std::string account;
    int con_id = 0;
    std::string symbol;
    std::string action = "BUY";
    double quantity = 0.0;
    std::string order_type = "LMT";
    // Written as TWS does: 0.0 for a market order.
    double lmt_price = 0.0;
    std::string tif = "DAY";
    std::string status = "Submitted";
    double filled = 0.0;
    double avg_fill_price = 0.0;
    std::int64_t perm_id = 0;
    int client_id = 0;
};

struct FakeSummaryRow {
    std::string account;
    std::string tag;
    std::string value;
    std::string currency;
};

struct FakeContract {
    int con_id = 0;
    std::string symbol;
    std::string sec_type = "STK";
    std::string primary_exchange = "NASDAQ";
    std::string currency = "USD";
    std::string long_name;
    std::string description;
    double min_tick = 0.01;
    std::string multiplier;
    std::string trading_hours;
};

struct FakePnl {
    double daily = 0.0;
    double unrealized = 0.0;
    double realized = 0.0;
};

// What the fake's login holds. Orders placed through it join `orders`.
struct PaperAccount {
    std::vector<std::string> managed_accounts{"DU123456"};
    int next_valid_id = 1;
    std::vector<FakePosition> positions;
    std::vector<FakeOrder> orders;
    std::vector<FakeSummaryRow> summary;
    std::vector<FakeContract> contracts;
    FakePnl pnl;
    // Market orders fill at this price, limit orders rest.
    double fill_price = 100.0;
};

// A demo login: one paper account with two positions, a resting order,
// a summary and two known stocks.
PaperAccount demo_account();

struct Options {
    int server_version = 176;
    // Id -1 farm notices after NEXT_VALID_ID, as TWS sends them.
    bool startup_notices = true;
    // Answer requests from the paper account; handlers take precedence.
    bool auto_reply = true;
    // In an open-orders reply, each ORDER_STATUS before its OPEN_ORDER.
    bool status_before_open_order = false;
    // Raw bytes written in the same write as NEXT_VALID_ID, right after it.
    std::string after_next_valid_id;
    // A busy TWS: positions are answered this long after the request, as
    // they stood when it came, and nothing else is read meanwhile.
    std::chrono::milliseconds positions_delay{0};
    // False: answer with `server_version` whatever range the client announced.
    bool honour_client_range = true;
};

class Session;

class FakeTws {
public:
    using Handler = std::function<void(Session&, const Received&)>;

    explicit FakeTws(Options options = {}, PaperAccount account = demo_account());
    ~FakeTws();
    FakeTws(const FakeTws&) = delete;
    FakeTws& operator=(const FakeTws&) = delete;

    // Listens on 127.0.0.1 with an ephemeral port; false when it cannot.
    bool start();
    std::uint16_t port() const { return port_; }

    // The failures of the next connections, in order; later ones are normal.
    void script_connections(std::vector<Failure> failures);
    void set_server_version(int sv);
    // Replaces the automatic reply to a message id.
    void on(int msg_id, Handler handler);

    PaperAccount account() const;
    void set_account(PaperAccount account);

    // Everything received after START_API, over all connections.
    std::vector<Received> received() const;
    std::vector<Received> received(int msg_id) const;
    // Waits until `count` messages with the id have arrived.
    bool wait_for(int msg_id, std::size_t count = 1,
                  std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) const;
    // The raw handshake bytes of every connection, in order.
    std::vector<std::string> handshakes() const;
    int connections() const;
    // Waits until the serving of `n` connections has ended: the client closed
    // or reset them (also after a failure script), or the fake shut down.
    bool wait_closed(int n, std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) const;

    // Ends every live connection, in order or with a reset, as a TWS that
    // goes away does; later connections are served as before.
    void drop_sessions(bool reset);

    // A TWS stopped (SIGSTOP), hung or behind a black hole: every connection
    // stays open but nothing more is handled or answered, new ones included,
    // until `resume`; then what came meanwhile is answered in order.
    void pause();
    void resume();

    // The latest connection, to push to; null before the first one.
    std::shared_ptr<Session> session() const;
    // Waits until `n` connections have completed START_API.
    std::shared_ptr<Session> wait_session(int n = 1,
                                          std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) const;

private:
    friend class Session;
    void accept_loop();
    void serve(std::shared_ptr<Session> session, Failure failure);
    void record(Received r);
    void auto_reply(Session& s, const Received& r);
    void wait_while_paused();

    Options options_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    PaperAccount account_;
    std::deque<Failure> scripted_;
    std::map<int, Handler> handlers_;
    std::vector<Received> received_;
    std::vector<std::string> handshakes_;
    std::vector<std::shared_ptr<Session>> sessions_;
    std::vector<std::thread> session_threads_;
    int started_sessions_ = 0;
    int ended_sessions_ = 0;
    bool stopping_ = false;
    bool paused_ = false;
};

// One client connection, seen from the server.
class Session {
public:
    Session(FakeTws& owner, int fd, int index) : owner_(owner), fd_(fd), index_(index) {}
    ~Session();

    int server_version() const { return sv_; }
    int index() const { return index_; }
    int client_id() const { return client_id_; }

    // Writes one frame of these fields (each gets its NUL).
    void send(const std::vector<std::string>& fields);
    // Writes bytes as they are: hostile frames, split frames.
    void send_raw(const std::string& bytes);

    void send_managed_accounts(const std::string& list);
    void send_next_valid_id(int id);
    void send_error(int id, int code, const std::string& text, const std::string& advanced_json = "");
    void send_open_order(const FakeOrder& o);
    void send_order_status(const FakeOrder& o);
    void send_open_order_end();
    void send_execution(const FakeOrder& o, const std::string& exec_id, double shares, double price);
    void send_commission(const std::string& exec_id, double commission);
    void send_position(const FakePosition& p);
    void send_position_end();
    void send_summary_row(int req_id, const FakeSummaryRow& row);
    void send_summary_end(int req_id);
    void send_pnl(int req_id, const FakePnl& pnl);
    void send_symbol_samples(int req_id, const std::vector<FakeContract>& rows);
    void send_contract_data(int req_id, const FakeContract& c);
    void send_contract_data_end(int req_id);

    // Ends the connection in order, or with a reset (RST).
    void close();
    void reset();

    // A frame of these fields, for tests that cut or bend it.
    static std::string frame(const std::vector<std::string>& fields);
    // The fields of an OPEN_ORDER at server version `sv`, for tests that bend them.
    static std::vector<std::string> open_order_fields(const FakeOrder& o, int sv);

private:
    friend class FakeTws;
    FakeTws& owner_;
    int fd_;
    int index_;
    int sv_ = 176;
    int client_id_ = 0;
    std::mutex send_mutex_;
};

// A number as TWS writes it: "0.0", "196.52", "1.7976931348623157E308".
std::string java_double(double v);

}  // namespace halvoran::fake_tws
