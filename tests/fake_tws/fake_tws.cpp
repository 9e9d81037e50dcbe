/*
 * Emulates the server side of a length-prefixed, NUL-separated socket API for tests. FakeTws
 * listens on an ephemeral loopback port, accepts connections on one thread and serves each
 * connection on a thread of its own. serve() reads the handshake, settles a server version, and
 * answers the start message with the account list and next order id. It then reads messages in a
 * loop, recording each one and passing it to a registered handler, or else to auto_reply, which
 * answers from the PaperAccount. Session writes the replies, framing field lists and choosing
 * field layouts by the negotiated version. All shared state sits under one mutex, and a condition
 * variable wakes the test-side waits whenever a message, handshake, session start or session end
 * is recorded.
 */
#include "fake_tws/fake_tws.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace halvoran::fake_tws {

namespace {

// The highest server version agreed when the client's range is honoured.
constexpr int kMaxVersion = 176;
// Written for unset double fields; it is the largest finite double, which java_double maps back to
// this same text.
constexpr const char* kUnsetDouble = "1.7976931348623157E308";
// Written for unset int fields, the largest 32-bit int.
constexpr const char* kUnsetInt = "2147483647";

std::string str(int v) { return std::to_string(v); }
std::string str64(std::int64_t v) { return std::to_string(v); }

// Loops until all n bytes arrive and retries on EINTR; end of stream or any other error returns
// false with `out` partly filled.
bool read_exact(int fd, char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

// Big-endian 32-bit read: bytes 00 00 01 02 give 258.
std::uint32_t be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) |
           std::uint32_t(u[3]);
}

// One framed message: its fields, or nothing at the end of the stream.
std::optional<std::vector<std::string>> read_message(int fd) {
    char len_bytes[4];
    if (!read_exact(fd, len_bytes, 4)) return std::nullopt;
    const std::uint32_t len = be32(len_bytes);
    // A length over 0xFFFFFF is treated like end of stream, so the session ends instead of
    // allocating that much.
    if (len > 0xFFFFFF) return std::nullopt;
    std::string payload(len, '\0');
    if (len && !read_exact(fd, payload.data(), len)) return std::nullopt;
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Each NUL ends a field, so a trailing NUL adds no empty field: "a\0b\0" gives "a","b", while
    // "a\0\0" gives "a" and "".
    while (start < payload.size()) {
        std::size_t nul = payload.find('\0', start);
        if (nul == std::string::npos) nul = payload.size();
        fields.push_back(payload.substr(start, nul - start));
        start = nul + 1;
    }
    return fields;
}

// A number field as the client may write it: empty, the max literal and
// 2147483647 all mean unset.
std::optional<double> number(const std::string& s) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // Leftover text after the number, as in "5x", also counts as unset.
    if (end != s.c_str() + s.size()) return std::nullopt;
    // The 1.7e308 bound catches the max literal once parsed; "5" gives 5, while "2147483647" gives
    // nothing.
    if (v >= 1.7e308 || v == 2147483647.0) return std::nullopt;
    return v;
}

// Empty and non-numeric text both give 0.
int integer(const std::string& s) { return s.empty() ? 0 : std::atoi(s.c_str()); }

// Case-insensitive prefix test; an empty prefix matches any text.
bool starts_with_ci(const std::string& text, const std::string& prefix) {
    if (prefix.size() > text.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k) {
        if (std::tolower(static_cast<unsigned char>(text[k])) != std::tolower(static_cast<unsigned char>(prefix[k])))
            return false;
    }
    return true;
}

// PLACE_ORDER's field count for an order without any conditional block, by
// the server version that adds each field. Below 145 the message version
// stands where isOmsContainer goes from 145 on.
std::size_t plain_place_order_fields(int sv) {
    // At version 176 every step applies, giving 115; at 145 the steps through 141 give 108; below
    // 102 it stays 90.
    std::size_t n = 90;
    for (const auto& [from, added] : {std::pair{102, 8}, {103, 1}, {105, 1}, {106, 2}, {111, 1}, {138, 2}, {139, 2},
                                      {141, 1}, {148, 1}, {151, 1}, {158, 1}, {160, 1}, {162, 1}, {166, 1}, {169, 1}}) {
        if (sv >= from) n += static_cast<std::size_t>(added);
    }
    return n;
}

}  // namespace

// The max double becomes the unset literal and infinities are written by name. Other values use 15
// significant digits, or 17 when 15 do not parse back to the same value.
std::string java_double(double v) {
    if (v == std::numeric_limits<double>::max()) return kUnsetDouble;
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    std::string s = buf;
    if (std::strtod(s.c_str(), nullptr) != v) {
        std::snprintf(buf, sizeof buf, "%.17g", v);
        s = buf;
    }
    // Whole numbers gain ".0", so 5 prints "5.0"; checking for 'n' leaves "nan" untouched.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    // Exponents use a capital E, so 1e20 prints "1E+20".
    for (auto& c : s) {
        if (c == 'e') c = 'E';
    }
    return s;
}

// The message id is the first field; an empty message gives -1.
int Received::msg_id() const { return fields.empty() ? -1 : std::atoi(fields[0].c_str()); }

// A fixed one-account setup: two positions, one resting GTC limit order, summary rows, two
// contracts with trading hours, PnL figures and the price that market orders fill at.
PaperAccount demo_account() {
    PaperAccount a;
    a.managed_accounts = {"DU123456"};
    a.next_valid_id = 1;
    a.positions = {
        {"DU123456", 265598, "AAPL", "STK", "USD", 100.0, 187.25},
        {"DU123456", 272093, "MSFT", "STK", "USD", -20.0, 410.5},
    };
    FakeOrder resting;
    resting.order_id = 0;  // placed earlier in TWS itself
    resting.account = "DU123456";
    resting.con_id = 265598;
    resting.symbol = "AAPL";
    resting.action = "SELL";
    resting.quantity = 50.0;
    resting.order_type = "LMT";
    resting.lmt_price = 250.0;
    resting.tif = "GTC";
    resting.status = "Submitted";
    resting.perm_id = 1893456701;
    a.orders = {resting};
    a.summary = {
        {"DU123456", "AccountType", "INDIVIDUAL", ""},
        {"DU123456", "NetLiquidation", "1012345.67", "USD"},
        {"DU123456", "TotalCashValue", "990000.00", "USD"},
        {"DU123456", "BuyingPower", "4049382.68", "USD"},
        {"DU123456", "EquityWithLoanValue", "1012345.67", "USD"},
        {"DU123456", "InitMarginReq", "12000.00", "USD"},
        {"DU123456", "MaintMarginReq", "11000.00", "USD"},
        {"DU123456", "AvailableFunds", "1000345.67", "USD"},
        {"DU123456", "Cushion", "0.98", "USD"},
    };
    a.contracts = {
        {265598, "AAPL", "STK", "NASDAQ", "USD", "APPLE INC", "", 0.01, "",
         "20250324:0400-20250324:2000;20250325:0400-20250325:2000"},
        {272093, "MSFT", "STK", "NASDAQ", "USD", "MICROSOFT CORP", "", 0.01, "",
         "20250324:0400-20250324:2000;20250325:CLOSED"},
    };
    a.pnl = {125.5, 310.25, -42.0};
    // Market orders placed through auto_reply fill at this price.
    a.fill_price = 100.0;
    return a;
}

// ---- Session: the server's writing side ----------------------------------

Session::~Session() {
    // The descriptor closes only when the last owner lets go. FakeTws and the serving thread both
    // hold the session, so close() and reset() called from a test still act on an open descriptor.
    if (fd_ >= 0) ::close(fd_);
}

// Each field is followed by a NUL, and the payload is prefixed with its length as four big-endian
// bytes: {"9","1","1"} gives a 6-byte payload and header 00 00 00 06.
std::string Session::frame(const std::vector<std::string>& fields) {
    std::string payload;
    for (const auto& f : fields) {
        payload += f;
        payload.push_back('\0');
    }
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out;
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
    return out + payload;
}

void Session::send_raw(const std::string& bytes) {
    // Serialises writes, so frames sent by a test thread and by the serving thread never
    // interleave.
    std::lock_guard lock(send_mutex_);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE; any failure other than
        // EINTR drops the rest of the bytes silently.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

void Session::send(const std::vector<std::string>& fields) { send_raw(frame(fields)); }

// Shuts only the writing side: the client sees end of stream, while the serving thread can still
// read what the client sends.
void Session::close() { ::shutdown(fd_, SHUT_WR); }

void Session::reset() {
    // Disconnecting a TCP socket sends RST at once and leaves the descriptor
    // to its reading thread.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    ::connect(fd_, &unspec, sizeof unspec);
}

// The callers pass the account list with a comma after each account.
void Session::send_managed_accounts(const std::string& list) { send({"15", "1", list}); }

void Session::send_next_valid_id(int id) { send({"9", "1", str(id)}); }

void Session::send_error(int id, int code, const std::string& text, const std::string& advanced_json) {
    std::vector<std::string> f{"4", "2", str(id), str(code), text};
    // The advanced-error JSON field is written only from server version 166.
    if (sv_ >= 166) f.push_back(advanced_json);
    send(f);
}

void Session::send_open_order(const FakeOrder& o) { send(open_order_fields(o, sv_)); }

std::vector<std::string> Session::open_order_fields(const FakeOrder& o, int sv) {
    // Most contract and order fields are fixed for a stock on SMART in USD; only the order's own
    // members vary.
    std::vector<std::string> f{"5"};
    auto add = [&](std::string v) { f.push_back(std::move(v)); };
    auto add_n = [&](int n, const std::string& v) {
        for (int k = 0; k < n; ++k) f.push_back(v);
    };
    // Below 145 a message version precedes the order id.
    if (sv < 145) add("34");
    add(str(o.order_id));
    // contract
    add(str(o.con_id));
    add(o.symbol);
    add("STK");
    add("");
    add("0.0");
    add("?");
    add("");
    add("SMART");
    add("USD");
    add(o.symbol);
    add("NMS");
    // terms
    add(o.action);
    add(java_double(o.quantity));
    add(o.order_type);
    add(java_double(o.lmt_price));
    add("0.0");  // aux price
    add(o.tif);
    add("");  // OCA group
    add(o.account);
    add("");   // open/close
    add("0");  // origin
    add("");   // order ref
    add(str(o.client_id));
    add(str64(o.perm_id));
    add("0");  // outside RTH
    add("0");  // hidden
    add("0.0");  // discretionary amount
    add("");     // good after time
    add("");     // shares allocation
    add_n(3, "");  // FA group, method, percentage
    add("");       // FA profile
    // Fields go out in a fixed sequence; each `sv >=` test adds fields only for sessions at or
    // above that version, so moving a threshold shifts every later field for those sessions.
    if (sv >= 103) add("");  // model code
    add("");                  // good till date
    add("");                  // rule 80A
    add(kUnsetDouble);        // percent offset
    add("");                  // settling firm
    add("0");                 // short sale slot
    add("");                  // designated location
    add("-1");                // exempt code
    add("0");                 // auction strategy
    add_n(5, kUnsetDouble);   // starting price .. stock range upper
    add(kUnsetInt);           // display size
    add_n(3, "0");            // block order, sweep to fill, all or none
    add("");                  // min qty
    add("3");                 // OCA type
    add_n(2, "0");            // e-trade only, firm quote only
    add(kUnsetDouble);        // NBBO price cap
    add("0");                 // parent id
    add("0");                 // trigger method
    add(kUnsetDouble);        // volatility
    add("0");                 // volatility type
    add("None");              // delta-neutral order type, as TWS writes it
    add(kUnsetDouble);        // delta-neutral aux price
    add("0");                 // dn con id
    add_n(3, "");             // dn settling firm, clearing account, clearing intent
    add("");                  // dn open/close
    add("0");                 // dn short sale
    add("0");                 // dn short sale slot
    add("");                  // dn designated location
    add("0");                 // continuous update
    add("0");                 // reference price type
    add(kUnsetDouble);        // trail stop price
    add(kUnsetDouble);        // trailing percent
    add(kUnsetDouble);        // basis points
    add(kUnsetInt);           // basis points type
    add("");                  // combo legs description
    add("0");                 // combo legs
    add("0");                 // order combo legs
    add("0");                 // smart combo routing params
    add(kUnsetInt);           // scale init level size
    add(kUnsetInt);           // scale subs level size
    add(kUnsetDouble);        // scale price increment
    add("");                  // hedge type
    add("0");                 // opt out smart routing
    add("");                  // clearing account
    add("");                  // clearing intent
    add("0");                 // not held
    add("0");                 // delta-neutral contract present
    add("");                  // algo strategy
    add("0");                 // solicited
    add("0");                 // what if
    // The order's status sits among the fixed fields, right after the what-if flag.
    add(o.status);
    // From 142, six more unset doubles come before the margin fields.
    if (sv >= 142) add_n(6, kUnsetDouble);
    add_n(3, kUnsetDouble);  // margins after
    add_n(3, kUnsetDouble);  // commission, min, max
    add("");                 // commission currency
    add("");                 // warning text
    add("0");                // randomize size
    add("0");                // randomize price
    if (sv >= 102) {
        add("0");     // conditions
        add("None");  // adjusted order type
        add_n(6, kUnsetDouble);
        add("0");  // adjustable trailing unit
    }
    if (sv >= 106) add_n(3, "");
    if (sv >= 111) add(kUnsetDouble);  // cash qty
    if (sv >= 141) add("0");
    if (sv >= 145) add("0");
    if (sv >= 148) add("0");
    if (sv >= 151) add("0");
    if (sv >= 158) add(kUnsetInt);
    if (sv >= 160) add(kUnsetInt);
    if (sv >= 162) add("0");
    if (sv >= 170) {
        add_n(2, kUnsetInt);
        add_n(3, kUnsetDouble);
    }
    return f;
}

void Session::send_order_status(const FakeOrder& o) {
    std::vector<std::string> f{"3"};
    // Below 131 the message carries version 6.
    if (sv_ < 131) f.push_back("6");
    // Filled and cancelled orders report nothing remaining; otherwise it is quantity minus filled,
    // so 50 ordered with 20 filled gives 30.0.
    const double remaining = o.status == "Filled" || o.status == "Cancelled" ? 0.0 : o.quantity - o.filled;
    // The last fill price repeats the average price once anything has filled, else 0.0.
    for (auto& v : {str(o.order_id), o.status, java_double(o.filled), java_double(remaining),
                    java_double(o.avg_fill_price), str64(o.perm_id), std::string("0"),
                    java_double(o.filled > 0 ? o.avg_fill_price : 0.0), str(o.client_id), std::string("")}) {
        f.push_back(v);
    }
    // From 131 a trailing field is added and the message version is gone.
    if (sv_ >= 131) f.push_back("0.0");
    send(f);
}

void Session::send_open_order_end() { send({"53", "1"}); }

void Session::send_execution(const FakeOrder& o, const std::string& exec_id, double shares, double price) {
    std::vector<std::string> f{"11"};
    // The message version is written only below 136; from 136 a trailing field is appended
    // instead.
    if (sv_ < 136) f.push_back("10");
    // The request id is -1 and the time is fixed; the side is BOT for BUY and SLD otherwise;
    // shares and price each appear twice.
    for (auto& v : {std::string("-1"), str(o.order_id), str(o.con_id), o.symbol, std::string("STK"), std::string(""),
                    std::string("0.0"), std::string(""), std::string(""), std::string("ISLAND"), std::string("USD"),
                    o.symbol, std::string("NMS"), exec_id, std::string("20250324  12:04:56"), o.account,
                    std::string("ISLAND"), std::string(o.action == "BUY" ? "BOT" : "SLD"), java_double(shares),
                    java_double(price), str64(o.perm_id), str(o.client_id), std::string("0"), java_double(shares),
                    java_double(price), std::string(""), std::string(""), std::string("")}) {
        f.push_back(v);
    }
    if (sv_ >= 103) f.push_back("");
    if (sv_ >= 136) f.push_back("2");
    send(f);
}

void Session::send_commission(const std::string& exec_id, double commission) {
    send({"59", "1", exec_id, java_double(commission), "USD", kUnsetDouble, kUnsetDouble, ""});
}

void Session::send_position(const FakePosition& p) {
    send({"61", "3", p.account, str(p.con_id), p.symbol, p.sec_type, "", "0.0", "", "", "", p.currency, p.symbol,
          p.symbol, java_double(p.position), java_double(p.avg_cost)});
}

void Session::send_position_end() { send({"62", "1"}); }

void Session::send_summary_row(int req_id, const FakeSummaryRow& row) {
    send({"63", "1", str(req_id), row.account, row.tag, row.value, row.currency});
}

void Session::send_summary_end(int req_id) { send({"64", "1", str(req_id)}); }

void Session::send_pnl(int req_id, const FakePnl& pnl) {
    std::vector<std::string> f{"94", str(req_id), java_double(pnl.daily)};
    // Unrealized comes from 129 and realized from 135, so older sessions get only the daily
    // figure.
    if (sv_ >= 129) f.push_back(java_double(pnl.unrealized));
    if (sv_ >= 135) f.push_back(java_double(pnl.realized));
    send(f);
}

void Session::send_symbol_samples(int req_id, const std::vector<FakeContract>& rows) {
    // The row count comes first, then each contract's fields; the two derivative type fields are
    // the same for every row.
    std::vector<std::string> f{"79", str(req_id), str(static_cast<int>(rows.size()))};
    for (const auto& c : rows) {
        f.push_back(str(c.con_id));
        f.push_back(c.symbol);
        f.push_back(c.sec_type);
        f.push_back(c.primary_exchange);
        f.push_back(c.currency);
        f.push_back("2");
        f.push_back("OPT");
        f.push_back("WAR");
        // From 176 each row ends with the description and an empty field.
        if (sv_ >= 176) {
            f.push_back(c.description);
            f.push_back("");
        }
    }
    send(f);
}

void Session::send_contract_data(int req_id, const FakeContract& c) {
    const int sv = sv_;
    std::vector<std::string> f{"10"};
    // Below 164 a message version follows the message id.
    if (sv < 164) f.push_back("8");
    for (auto& v : {str(req_id), c.symbol, c.sec_type, std::string(""), std::string("0.0"), std::string(""),
                    std::string("SMART"), c.currency, c.symbol, std::string("NMS"), std::string("NMS"), str(c.con_id),
                    java_double(c.min_tick)}) {
        f.push_back(v);
    }
    // Only for versions 110 through 163 does an extra field follow the min tick.
    if (sv >= 110 && sv < 164) f.push_back("1");
    for (auto& v : {c.multiplier, std::string("ACTIVETIM,AD,LMT,MKT"), std::string("SMART,NASDAQ,ISLAND"),
                    std::string("1"), std::string("0"), c.long_name, c.primary_exchange, std::string(""),
                    std::string("Technology"), std::string("Computers"), std::string("Computers"),
                    std::string("US/Eastern"), c.trading_hours, c.trading_hours, std::string(""), std::string(""),
                    std::string("1"), std::string("ISIN"), std::string("US0000000000")}) {
        f.push_back(v);
    }
    if (sv >= 121) f.push_back("1");
    if (sv >= 122) {
        f.push_back("");
        f.push_back("");
    }
    if (sv >= 126) f.push_back("26");
    if (sv >= 134) f.push_back("");
    if (sv >= 152) f.push_back("COMMON");
    // Version 163 alone gets one field here; 164 and up get three.
    if (sv == 163) f.push_back("1");
    if (sv >= 164) {
        f.push_back("1");
        f.push_back("1");
        f.push_back("100");
    }
    send(f);
}

void Session::send_contract_data_end(int req_id) { send({"52", "1", str(req_id)}); }

// ---- FakeTws: listening, the handshake and replies -----------------------

FakeTws::FakeTws(Options options, PaperAccount account) : options_(options), account_(std::move(account)) {}

// Shuts every session socket so blocked reads return, wakes paused threads, and shuts the listener
// so the accept loop ends before the joins.
FakeTws::~FakeTws() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock the accept loop checks, so no session is added after this point.
        stopping_ = true;
        for (auto& s : sessions_) ::shutdown(s->fd_, SHUT_RDWR);
    }
    changed_.notify_all();
    // Shutting a listening socket makes a blocked accept4 fail, which ends accept_loop.
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        // Thread handles are taken out under the lock and joined outside it, because serving
        // threads take mutex_ on their way out (the Ended guard) and would block forever against a
        // held lock.
        for (auto& s : sessions_) ::shutdown(s->fd_, SHUT_RDWR);
        threads.swap(session_threads_);
    }
    for (auto& t : threads) t.join();
    // Closed last, once no thread can still be waiting in accept4 on it.
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool FakeTws::start() {
    // Loopback only; port 0 lets the kernel pick a free port, which getsockname reads back.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    if (::listen(listen_fd_, 16) != 0) return false;
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The acceptor runs until the listener is shut down in the destructor; an early false return
    // starts no thread.
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void FakeTws::script_connections(std::vector<Failure> failures) {
    std::lock_guard lock(mutex_);
    // Each accepted connection takes the next failure in order; replacing the list drops any not
    // yet used.
    scripted_.assign(failures.begin(), failures.end());
}

void FakeTws::set_server_version(int sv) {
    std::lock_guard lock(mutex_);
    // Only connections accepted after this use the new version; live sessions keep theirs.
    options_.server_version = sv;
}

void FakeTws::on(int msg_id, Handler handler) {
    std::lock_guard lock(mutex_);
    // A handler replaces auto_reply for its message id; registering the same id again replaces the
    // earlier handler.
    handlers_[msg_id] = std::move(handler);
}

PaperAccount FakeTws::account() const {
    std::lock_guard lock(mutex_);
    // Returned by copy, so callers get a snapshot; auto_reply edits the stored account under the
    // same mutex.
    return account_;
}

void FakeTws::set_account(PaperAccount account) {
    std::lock_guard lock(mutex_);
    account_ = std::move(account);
}

std::vector<Received> FakeTws::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<Received> FakeTws::received(int msg_id) const {
    std::lock_guard lock(mutex_);
    std::vector<Received> out;
    for (const auto& r : received_) {
        if (r.msg_id() == msg_id) out.push_back(r);
    }
    return out;
}

bool FakeTws::wait_for(int msg_id, std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    // Counts messages with that id across all sessions; returns false if `bound` passes first.
    return changed_.wait_for(lock, bound, [&] {
        std::size_t n = 0;
        for (const auto& r : received_) n += r.msg_id() == msg_id ? 1 : 0;
        return n >= count;
    });
}

std::vector<std::string> FakeTws::handshakes() const {
    std::lock_guard lock(mutex_);
    return handshakes_;
}

int FakeTws::connections() const {
    std::lock_guard lock(mutex_);
    // The accept loop appends sessions and nothing removes them when they end, so this counts
    // every connection accepted so far.
    return static_cast<int>(sessions_.size());
}

bool FakeTws::wait_closed(int n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    // ended_sessions_ rises once for each finished serve(), whatever made it return.
    return changed_.wait_for(lock, bound, [&] { return ended_sessions_ >= n; });
}

void FakeTws::drop_sessions(bool reset) {
    std::lock_guard lock(mutex_);
    for (auto& s : sessions_) {
        // A reset sends RST at once; close only ends the writing side, so the client sees an
        // orderly end of stream.
        if (reset) {
            s->reset();
        } else {
            s->close();
        }
    }
}

void FakeTws::pause() {
    std::lock_guard lock(mutex_);
    // Serving threads block before the handshake and before handling each message until resume();
    // accepted connections stay open meanwhile.
    paused_ = true;
}

void FakeTws::resume() {
    {
        std::lock_guard lock(mutex_);
        paused_ = false;
    }
    changed_.notify_all();
}

void FakeTws::wait_while_paused() {
    std::unique_lock lock(mutex_);
    // Stopping also releases the wait, so the destructor can join paused threads.
    changed_.wait(lock, [this] { return !paused_ || stopping_; });
}

std::shared_ptr<Session> FakeTws::session() const {
    std::lock_guard lock(mutex_);
    // The most recently accepted session, or null before any connection.
    return sessions_.empty() ? nullptr : sessions_.back();
}

std::shared_ptr<Session> FakeTws::wait_session(int n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    // Waits until n sessions have finished startup, then returns the newest session, which is the
    // n-th only when no later connection has been accepted.
    if (!changed_.wait_for(lock, bound, [&] { return started_sessions_ >= n; })) return nullptr;
    return sessions_.back();
}

void FakeTws::record(Received r) {
    {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(r));
    }
    // Notifies after unlocking, so a woken waiter can take the mutex at once.
    changed_.notify_all();
}

void FakeTws::accept_loop() {
    while (true) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Interruptions and aborted connections are retried; any other error, such as a
            // shut-down listener, ends the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // TCP_NODELAY sends small frames at once instead of holding them back.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex_);
        // Once stopping, a late connection is closed and the loop ends.
        if (stopping_) {
            ::close(fd);
            return;
        }
        // The index is the count before this session, so sessions are numbered from 0 in accept
        // order.
        auto s = std::make_shared<Session>(*this, fd, static_cast<int>(sessions_.size()));
        Failure failure = Failure::None;
        if (!scripted_.empty()) {
            failure = scripted_.front();
            scripted_.pop_front();
        }
        // The version is fixed at accept time from the current options.
        s->sv_ = options_.server_version;
        sessions_.push_back(s);
        session_threads_.emplace_back([this, s, failure] { serve(s, failure); });
    }
}

void FakeTws::serve(std::shared_ptr<Session> s, Failure failure) {
    // Every way out of serving means the connection is over for the fake.
    struct Ended {
        FakeTws& tws;
        // Runs on every return from serve(), counting the session as ended and waking
        // wait_closed().
        ~Ended() {
            {
                std::lock_guard lock(tws.mutex_);
                ++tws.ended_sessions_;
            }
            tws.changed_.notify_all();
        }
    } ended{*this};
    const int fd = s->fd_;
    // A stopped TWS still has the kernel accept the connection.
    wait_while_paused();
    // The handshake: "API\0", then the length-prefixed version range.
    char prefix[4];
    if (!read_exact(fd, prefix, 4)) return;
    char len_bytes[4];
    if (!read_exact(fd, len_bytes, 4)) return;
    const std::uint32_t len = be32(len_bytes);
    // A range text over 4096 bytes ends the session without a reply.
    if (len > 4096) return;
    std::string range(len, '\0');
    if (len && !read_exact(fd, range.data(), len)) return;
    {
        std::lock_guard lock(mutex_);
        // The raw handshake is kept even when the prefix is wrong, so tests can see exactly what
        // the client sent.
        handshakes_.push_back(std::string(prefix, 4) + std::string(len_bytes, 4) + range);
    }
    changed_.notify_all();
    if (std::string(prefix, 4) != std::string("API\0", 4)) {
        s->close();
        return;
    }
    // "vA..B", anything after a blank ignored.
    int lo = 0;
    int hi = 0;
    const std::string text = range.substr(0, range.find(' '));
    // "v100..176" gives lo 100 and hi 176; text that does not match gets its writing side closed.
    if (std::sscanf(text.c_str(), "v%d..%d", &lo, &hi) != 2) {
        s->close();
        return;
    }
    switch (failure) {
        case Failure::CloseBeforeVersion: s->close(); break;
        case Failure::ResetBeforeVersion: s->reset(); break;
        default: break;
    }
    // For these scripted failures no version is ever sent; the thread drains input until the
    // client disconnects or the socket errors.
    if (failure == Failure::CloseBeforeVersion || failure == Failure::ResetBeforeVersion ||
        failure == Failure::NeverAnswer) {
        // Drain until the client goes.
        char sink[256];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        return;
    }
    // The smallest of the configured version, the client's upper bound and kMaxVersion: 176
    // configured with v100..151 offered gives 151. If that falls below the client's lower bound,
    // as 150 against v151..176 would, the connection is closed.
    const int sv = options_.honour_client_range ? std::min(s->sv_, std::min(hi, kMaxVersion)) : s->sv_;
    if (options_.honour_client_range && sv < lo) {
        s->close();
        return;
    }
    s->sv_ = sv;
    // The chosen version, then a fixed connection time string.
    s->send({str(sv), "20250323 22:21:01 Greenwich Mean Time"});

    auto start = read_message(fd);
    if (!start) return;
    // A start message with id 71 carries the client id in field 2; otherwise the client id keeps
    // its default.
    if (!start->empty() && (*start)[0] == "71" && start->size() >= 3) s->client_id_ = integer((*start)[2]);
    // The start message is recorded like any other, so received() includes it.
    record({s->index(), *start});

    // Error326ThenClose sends the client-id-in-use error and closes; NoNextValidId skips the
    // accounts and next id entirely.
    if (failure == Failure::Error326ThenClose) {
        s->send_error(-1, 326,
                      "Unable to connect as the client id is already in use. Retry with a unique client id.");
        s->close();
    } else if (failure != Failure::NoNextValidId) {
        const PaperAccount a = account();
        std::string list;
        // Every account is followed by a comma, the last one included.
        for (const auto& acc : a.managed_accounts) list += acc + ",";
        s->send_managed_accounts(list);
        // The next-id frame and any raw bytes configured to follow it go out in one write, so
        // those bytes land directly behind it.
        s->send_raw(Session::frame({"9", "1", str(a.next_valid_id)}) + options_.after_next_valid_id);
        if (options_.startup_notices) {
            s->send_error(-1, 2104, "Market data farm connection is OK:usfarm");
            s->send_error(-1, 2106, "HMDS data farm connection is OK:ushmds");
            s->send_error(-1, 2158, "Sec-def data farm connection is OK:secdefnj");
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Counted for every session that got this far, including the Error326ThenClose and
        // NoNextValidId cases.
        ++started_sessions_;
    }
    changed_.notify_all();

    while (auto fields = read_message(fd)) {
        // While paused, the message just read waits here unrecorded and unanswered.
        wait_while_paused();
        Received r{s->index(), std::move(*fields)};
        record(r);
        // The handler is copied under the lock and called outside it, so a handler may call on(),
        // account() or set_account() without deadlocking.
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            auto it = handlers_.find(r.msg_id());
            if (it != handlers_.end()) handler = it->second;
        }
        // A registered handler takes precedence; auto_reply runs only when none is set and the
        // option is on.
        if (handler) {
            handler(*s, r);
        } else if (options_.auto_reply) {
            auto_reply(*s, r);
        }
    }
}

void FakeTws::auto_reply(Session& s, const Received& r) {
    const int sv = s.server_version();
    const auto field = [&](std::size_t k) -> std::string { return k < r.fields.size() ? r.fields[k] : ""; };
    // A snapshot taken once; PLACE_ORDER and CANCEL_ORDER write their changes back to account_
    // under the lock.
    PaperAccount a = account();
    switch (r.msg_id()) {
        case 17: {  // REQ_MANAGED_ACCTS
            std::string list;
            for (const auto& acc : a.managed_accounts) list += acc + ",";
            s.send_managed_accounts(list);
            break;
        }
        case 62: {  // REQ_ACCOUNT_SUMMARY
            // The request id is field 2 here.
            const int req = integer(field(2));
            for (const auto& row : a.summary) s.send_summary_row(req, row);
            s.send_summary_end(req);
            break;
        }
        case 61:  // REQ_POSITIONS
            // The configured delay holds back the whole position answer.
            if (options_.positions_delay.count() > 0) std::this_thread::sleep_for(options_.positions_delay);
            for (const auto& p : a.positions) s.send_position(p);
            s.send_position_end();
            break;
        case 16:  // REQ_ALL_OPEN_ORDERS
            for (const auto& o : a.orders) {
                // Filled and cancelled orders are left out of the open-order replay.
                if (o.status == "Filled" || o.status == "Cancelled") continue;
                // The option decides whether each order's status comes before or after its
                // open-order message.
                if (options_.status_before_open_order) {
                    s.send_order_status(o);
                    s.send_open_order(o);
                } else {
                    s.send_open_order(o);
                    s.send_order_status(o);
                }
            }
            s.send_open_order_end();
            break;
        case 92:  // REQ_PNL
            // Here the request id is field 1.
            s.send_pnl(integer(field(1)), a.pnl);
            break;
        case 81: {  // REQ_MATCHING_SYMBOLS
            std::vector<FakeContract> rows;
            for (const auto& c : a.contracts) {
                // Prefix match ignoring case; an empty pattern returns every contract.
                if (starts_with_ci(c.symbol, field(2))) rows.push_back(c);
            }
            s.send_symbol_samples(integer(field(1)), rows);
            break;
        }
        case 9: {  // REQ_CONTRACT_DATA
            const int req = integer(field(2));
            bool any = false;
            for (const auto& c : a.contracts) {
                // Exact, case-sensitive match on field 4; with no match, error 200 is sent instead
                // of an end message.
                if (c.symbol == field(4)) {
                    s.send_contract_data(req, c);
                    any = true;
                }
            }
            if (any) {
                s.send_contract_data_end(req);
            } else {
                s.send_error(req, 200, "No security definition has been found for the request");
            }
            break;
        }
        case 3: {  // PLACE_ORDER
            // TWS reads a plain order field by field; one with fields missing
            // or left over is refused, never half-read into an order.
            const std::size_t expected = plain_place_order_fields(sv);
            // At version 176, any count other than 115 is refused with error 320 naming both
            // counts; the error's id is read from where the order id would sit.
            if (r.fields.size() != expected) {
                s.send_error(integer(field(sv < 145 ? 2 : 1)), 320,
                             "Error reading request: PLACE_ORDER has " + std::to_string(r.fields.size()) +
                                 " fields, " + std::to_string(expected) + " expected");
                break;
            }
            // Offsets from the order id: symbol +2, action +15, quantity +16, order type +17,
            // limit price +18, time in force +20, account +22.
            const std::size_t base = sv < 145 ? 2 : 1;
            FakeOrder o;
            o.order_id = integer(field(base));
            o.con_id = integer(field(base + 1));
            o.symbol = field(base + 2);
            o.action = field(base + 15);
            // An unset or unparsable quantity or price becomes 0.
            o.quantity = number(field(base + 16)).value_or(0.0);
            o.order_type = field(base + 17);
            o.lmt_price = number(field(base + 18)).value_or(0.0);
            o.tif = field(base + 20);
            o.account = field(base + 22);
            o.client_id = s.client_id();
            // The perm id derives from the order id, so order 7 gets 1900000007.
            o.perm_id = 1900000000 + o.order_id;
            // A known symbol overrides the con id the client sent.
            for (const auto& c : a.contracts) {
                if (c.symbol == o.symbol) o.con_id = c.con_id;
            }
            // Every order is first reported PreSubmitted, then moves on according to its type.
            o.status = "PreSubmitted";
            s.send_open_order(o);
            s.send_order_status(o);
            // Market orders fill in full at the account's fill price: execution, updated order and
            // status, then a commission of 1.0. Other types become Submitted and rest.
            if (o.order_type == "MKT") {
                o.status = "Filled";
                o.filled = o.quantity;
                o.avg_fill_price = a.fill_price;
                const std::string exec = "0000e0d5." + std::to_string(o.order_id) + ".01.01";
                s.send_execution(o, exec, o.quantity, a.fill_price);
                s.send_open_order(o);
                s.send_order_status(o);
                s.send_commission(exec, 1.0);
            } else {
                o.status = "Submitted";
                s.send_open_order(o);
                s.send_order_status(o);
            }
            // The lock is taken only here, so the replies above go out unlocked; it lasts to the
            // end of the case block.
            std::lock_guard lock(mutex_);
            account_.orders.push_back(o);
            break;
        }
        case 4: {  // CANCEL_ORDER
            const int id = integer(field(2));
            std::optional<FakeOrder> found;
            {
                std::lock_guard lock(mutex_);
                for (auto& o : account_.orders) {
                    // Every live order with that id is cancelled and `found` keeps the last one;
                    // filled or cancelled orders count as not found.
                    if (o.order_id == id && o.status != "Filled" && o.status != "Cancelled") {
                        o.status = "Cancelled";
                        found = o;
                    }
                }
            }
            if (!found) {
                // Error 10147 when no live order matches.
                s.send_error(id, 10147, "OrderId " + std::to_string(id) + " that needs to be cancelled is not found.");
                break;
            }
            // The client sees PendingCancel, then Cancelled, then error 202.
            FakeOrder pending = *found;
            pending.status = "PendingCancel";
            s.send_order_status(pending);
            s.send_order_status(*found);
            s.send_error(id, 202, "Order Canceled - reason:");
            break;
        }
        default: break;
    }
}

}  // namespace halvoran::fake_tws
