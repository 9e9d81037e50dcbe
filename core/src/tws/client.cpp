/*
 * Connects to TWS over TCP and carries the requests and replies of one client. dial resolves and
 * connects under a deadline that a stop request can cut short. It then sends the handshake, checks
 * the server version, sends the start-API frame and reads frames until NEXT_VALID_ID has been
 * seen, and finally hands the bytes left over to the reader thread of a Connection. A Connection
 * owns the socket, a mutex that serialises sends, and a Router that dispatches incoming frames to
 * inboxes. Client keeps the current Connection under a mutex and can redial or close it. Each
 * request registers an inbox before its frame is sent; Reader and OrderUpdates hold that inbox
 * with a weak handle to the connection, and they unregister it when released.
 */
#include "halvoran/tws/client.hpp"

#include "halvoran/text.hpp"
#include "halvoran/thread_guard.hpp"
#include "requests.hpp"
#include "router.hpp"
#include "wire.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stop_token>
#include <thread>

namespace halvoran::tws {

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_text(int err) { return std::strerror(err); }

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The result is clamped to 0 through 2^30 ms, so narrowing to int for poll cannot overflow. A
    // result of 0 means the deadline has passed and poll returns at once.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

CoreError abandoned() { return wire::failure("the connect was abandoned", ECANCELED); }

// Wakes the polls of one connect when its stop is asked for: the callback,
// run on the asking thread, makes an eventfd that every poll watches readable.
class StopWake {
public:
    // An eventfd is made only when a stop can be requested. If eventfd fails, slice falls back to
    // short polls.
    explicit StopWake(std::stop_token stop) : stop_(std::move(stop)) {
        if (!stop_.stop_possible()) return;
        fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd_ >= 0) callback_.emplace(stop_, Signal{fd_});
    }
    StopWake(const StopWake&) = delete;
    StopWake& operator=(const StopWake&) = delete;
    // The callback is removed before the descriptor is closed, so a late stop cannot write to a
    // closed or reused fd.
    ~StopWake() {
        callback_.reset();
        if (fd_ >= 0) ::close(fd_);
    }

    bool stopped() const { return stop_.stop_requested(); }
    int fd() const { return fd_; }
    // Without an eventfd the stop is looked at every few milliseconds instead.
    int slice(int timeout_ms) const {
        // For example, with no eventfd and a stop possible, a 5000 ms wait becomes 20 ms slices.
        return fd_ < 0 && stop_.stop_possible() ? std::min(timeout_ms, 20) : timeout_ms;
    }

private:
    struct Signal {
        int fd;
        void operator()() const noexcept {
            const std::uint64_t one = 1;
            // The write result is ignored: any nonzero count leaves the eventfd readable, and the
            // descriptor is nonblocking.
            [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
        }
    };
    std::stop_token stop_;
    int fd_ = -1;
    std::optional<std::stop_callback<Signal>> callback_;
};

enum class Ready { Yes, TimedOut, Stopped, Failed };

// Waits until `fd` reports `events` (or an error), the deadline passes or the
// stop is asked for; `err` holds the errno of a failed poll.
Ready wait_ready(int fd, short events, Clock::time_point deadline, const StopWake& wake, int& err) {
    // On EINTR the loop retries with the time left computed again, so the deadline still holds.
    while (true) {
        if (wake.stopped()) return Ready::Stopped;
        pollfd p[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
        const int left = remaining_ms(deadline);
        const int rc = ::poll(p, 2, wake.slice(left));
        if (rc < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return Ready::Failed;
        }
        if (wake.stopped()) return Ready::Stopped;
        // Any nonzero revents counts, including POLLERR and POLLHUP. The caller finds the real
        // outcome afterwards, through SO_ERROR or recv.
        if (p[0].revents != 0) return Ready::Yes;
        // A short slice that ends with time still left loops again, and only a poll made with no
        // time left reports a timeout.
        if (left == 0) return Ready::TimedOut;
    }
}

Result<int> open_socket(const std::string& host, std::uint16_t port, std::chrono::milliseconds bound,
                        const StopWake& wake) {
    const std::string where = host + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // An empty host is refused before name resolution is tried.
    if (host.empty()) return wire::failure("cannot connect: no host given", EINVAL);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return wire::failure("cannot resolve " + quote_text(host) + ": " + ::gai_strerror(rc), EHOSTUNREACH);
    }
    // This error is reported only if no address attempt sets another one.
    int last_err = ECONNREFUSED;
    // One deadline covers every resolved address, not each address on its own.
    const auto deadline = Clock::now() + bound;
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last_err = errno;
            continue;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        // The connect is nonblocking so that the wait can honour both the deadline and the stop. A
        // connect that completes at once skips the wait.
        if (rc != 0 && errno == EINPROGRESS) {
            int poll_err = 0;
            const Ready ready = wait_ready(fd, POLLOUT, deadline, wake, poll_err);
            if (ready == Ready::Stopped) {
                ::close(fd);
                ::freeaddrinfo(found);
                return abandoned();
            }
            if (ready != Ready::Yes) {
                last_err = ready == Ready::TimedOut ? ETIMEDOUT : poll_err;
                ::close(fd);
                continue;
            }
            int so_error = 0;
            socklen_t len = sizeof so_error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
            rc = so_error ? -1 : 0;
            errno = so_error;
        }
        if (rc != 0) {
            last_err = errno;
            ::close(fd);
            continue;
        }
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::freeaddrinfo(found);
        return fd;
    }
    ::freeaddrinfo(found);
    return wire::failure("connect to " + where + " failed: " + os_text(last_err), last_err);
}

// A send that stalls this long means TWS no longer reads.
void set_send_bound(int fd, std::chrono::milliseconds bound) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(bound.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((bound.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// `written` counts what went out, so a caller can tell a frame cut short.
Result<void> send_all(int fd, std::string_view bytes, std::size_t* written = nullptr) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) return wire::failure("TWS stopped reading", ETIMEDOUT);
            if (err == ECONNRESET || err == EPIPE) return wire::failure("connection reset by peer", ECONNRESET);
            return wire::failure("send failed: " + os_text(err), err);
        }
        // A partial send loops on with the rest of the bytes.
        bytes.remove_prefix(static_cast<std::size_t>(n));
        if (written) *written += static_cast<std::size_t>(n);
    }
    return {};
}

// Why the handshake could not read: the peer closing early counts as a reset,
// the class of failure in which TWS refused the client (a client id in use).
CoreError handshake_end(int err, const std::string& stage, const std::optional<ErrorMessage>& tws) {
    // An errno of 0, for an orderly close, and ECONNRESET both give a reset message, which may
    // carry the last TWS error. A timeout or any other errno is returned without that text.
    std::string text;
    if (err == 0) {
        text = "connection reset: TWS closed the connection " + stage;
    } else if (err == ECONNRESET) {
        text = "connection reset by peer " + stage;
    } else if (err == ETIMEDOUT) {
        return wire::failure("no answer from TWS " + stage, ETIMEDOUT);
    } else {
        return wire::failure("read failed " + stage + ": " + os_text(err), err);
    }
    if (tws) text += " (TWS error " + std::to_string(tws->code) + ": " + tws->text + ")";
    return wire::failure(std::move(text), ECONNRESET);
}

}  // namespace

// One socket with its reader thread and routing. It owns the thread and
// joins it on destruction; readers only hold weak handles to it.
struct Connection {
    // The Connection takes ownership of the descriptor. The router gets the server version and the
    // order-id counter that the client shares.
    Connection(int fd_, int sv, std::string time, std::shared_ptr<std::atomic<int>> ids)
        : fd(fd_), server_version(sv), connection_time(std::move(time)), router(sv, std::move(ids)) {}

    // Setting closing first makes the reader treat its end as orderly. The shutdown wakes a
    // blocked recv, and the join comes before the close so the thread never reads from a reused
    // descriptor.
    ~Connection() {
        closing.store(true);
        ::shutdown(fd, SHUT_RDWR);
        if (reader.joinable()) reader.join();
        ::close(fd);
        router.end_all(std::nullopt);
    }

    // Ends every wait with `why` first, so none takes the shutdown that
    // follows for an orderly close.
    void end(CoreError why) {
        router.end_all(std::move(why));
        closing.store(true);
        ::shutdown(fd, SHUT_RDWR);
    }

    Result<void> send(const std::string& frame) {
        // The outer optional says the connection has ended, and the inner one holds the error, or
        // nothing for an orderly close; that case gets a generic ENOTCONN failure.
        if (auto why = router.end_reason()) return *why ? **why : wire::failure("the TWS connection has closed", ENOTCONN);
        // The mutex keeps frames sent from different threads from interleaving on the stream.
        std::lock_guard lock(send_mutex);
        std::size_t written = 0;
        Result<void> sent = send_all(fd, frame, &written);
        if (!sent && written > 0) {
            // Part of a frame went out: TWS would read the next one as its
            // rest, so nothing more may be written on this stream.
            router.end_all(sent.error());
            ::shutdown(fd, SHUT_RDWR);
        }
        return sent;
    }

    void start_reader(std::string leftover) {
        // The thread captures this; the destructor joins it before the members it uses are
        // destroyed.
        reader = std::thread([this, rest = std::move(leftover)]() mutable {
            run_guarded("tws reader", [&] { read_loop(std::move(rest)); });
            // Whatever stopped the loop, nobody may be left waiting on it.
            router.end_all(wire::failure("the TWS reader stopped", EIO));
        });
    }

    void read_loop(std::string leftover) {
        wire::FrameBuffer frames;
        frames.append(leftover);
        // One 64 KiB buffer is reused for every recv.
        std::string chunk(64 * 1024, '\0');
        while (true) {
            // All complete frames are dispatched before the next recv. An ok result with no value
            // means the buffered bytes end inside a frame.
            while (true) {
                auto next = frames.next();
                if (!next.ok()) {
                    // No resynchronising after a bad length: the stream is lost.
                    ::shutdown(fd, SHUT_RDWR);
                    // When a close was asked for, the bad frame is reported as an orderly end.
                    router.end_all(closing.load() ? std::nullopt : std::optional<CoreError>(next.error()));
                    return;
                }
                if (!next.value()) break;
                router.dispatch(*next.value());
            }
            const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (n > 0) {
                frames.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            const int err = n < 0 ? errno : 0;
            // A zero return means the peer closed the stream. When closing is set, the shutdown
            // came from end or the destructor, so waiting readers see an orderly end.
            if (closing.load() || err == 0) {
                router.end_all(std::nullopt);
            } else if (err == ECONNRESET) {
                router.end_all(wire::failure("connection reset by peer", ECONNRESET));
            } else {
                router.end_all(wire::failure("read failed: " + os_text(err), err));
            }
            return;
        }
    }

    const int fd;
    const int server_version;
    const std::string connection_time;
    Router router;
    std::mutex send_mutex;
    std::atomic<bool> closing{false};
    std::thread reader;
};

namespace {

// Reads whole frames during the handshake, before the reader thread runs.
class HandshakeReader {
public:
    // The reader keeps a reference to wake, so it must not outlive it; dial keeps both as locals.
    HandshakeReader(int fd, Clock::time_point deadline, const StopWake& wake)
        : fd_(fd), deadline_(deadline), wake_(wake) {}

    // A payload, or the errno of the end (0 for an orderly close).
    Result<std::string> frame(const std::string& stage, const std::optional<ErrorMessage>& tws) {
        while (true) {
            auto next = frames_.next();
            if (!next.ok()) return next.error();
            if (next.value()) return std::string(*next.value());
            int poll_err = 0;
            switch (wait_ready(fd_, POLLIN, deadline_, wake_, poll_err)) {
                case Ready::Yes: break;
                case Ready::TimedOut: return handshake_end(ETIMEDOUT, stage, tws);
                case Ready::Stopped: return abandoned();
                case Ready::Failed: return handshake_end(poll_err, stage, tws);
            }
            char buf[8192];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                frames_.append(std::string_view(buf, static_cast<std::size_t>(n)));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return handshake_end(n < 0 ? errno : 0, stage, tws);
        }
    }

    // Lets the ready stage of the handshake start a fresh bound.
    void set_deadline(Clock::time_point d) { deadline_ = d; }

    // What arrived after the last frame taken, for the reader thread; it may
    // end inside a frame.
    std::string leftover() const { return frames_.rest(); }


private:
    int fd_;
    Clock::time_point deadline_;
    const StopWake& wake_;
    wire::FrameBuffer frames_;
};

// Closes the socket on each early return of dial; release hands ownership to the Connection.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// The connect_stage bound is used four times: for the connect, as the send timeout, for the
// version reply, and again for the wait for NEXT_VALID_ID.
Result<std::shared_ptr<Connection>> dial(const std::string& host, std::uint16_t port, int client_id,
                                         const Bounds& bounds, const std::shared_ptr<std::atomic<int>>& ids,
                                         std::stop_token stop) {
    const StopWake wake(std::move(stop));
    auto fd_result = open_socket(host, port, bounds.connect_stage, wake);
    if (!fd_result) return fd_result.error();
    FdGuard guard{fd_result.value()};
    // This send bound stays on the socket for the life of the connection.
    set_send_bound(guard.fd, bounds.connect_stage);
    if (auto sent = send_all(guard.fd, wire::handshake_bytes()); !sent) return sent.error();

    HandshakeReader in(guard.fd, Clock::now() + bounds.connect_stage, wake);
    auto version_frame = in.frame("before its version reply", std::nullopt);
    if (!version_frame) return version_frame.error();
    // The first field is read twice, as text for the message and as an integer for the check. The
    // second field is the time text.
    wire::FieldReader f(version_frame.value());
    const std::string version_text = f.text();
    const std::string time_text = f.text();
    int sv = 0;
    {
        wire::FieldReader v(version_frame.value());
        sv = v.i();
        // An empty first field, or one that does not read as an integer, is refused as a protocol
        // failure.
        if (!v.ok() || version_text.empty()) {
            return wire::failure("protocol failure: the version reply " + quote_text(version_text) +
                                     " is not a number",
                                 EPROTO);
        }
    }
    // A negative version is treated as a redirect, and the second field is reported as its target.
    if (sv < 0) {
        return wire::failure("TWS redirected the connection to " + quote_text(time_text), ECONNREFUSED);
    }
    if (sv < kMinServerVersion || sv > kMaxServerVersion) {
        return wire::failure("unsupported version: TWS answered with server version " + std::to_string(sv),
                             EPROTO);
    }

    auto start = requests::start_api(client_id);
    if (!start) return start.error();
    if (auto sent = send_all(guard.fd, start.value()); !sent) return sent.error();

    // The Connection is built before the ready wait so that its router can dispatch handshake
    // frames. If that wait fails, its destructor closes the socket; no reader is joinable yet.
    auto conn = std::make_shared<Connection>(guard.release(), sv, time_text, ids);
    // Requests sent before NEXT_VALID_ID may be dropped by TWS, so the
    // connect is complete only once it has come.
    in.set_deadline(Clock::now() + bounds.connect_stage);
    while (!conn->router.next_valid_id_seen()) {
        // The router's last connection error is added to the failure text, for example when TWS
        // refuses the client id.
        auto payload = in.frame("before it was ready", conn->router.last_connection_error());
        if (!payload) return payload.error();
        conn->router.dispatch(payload.value());
    }
    // The leftover bytes may end inside a frame; the reader thread's buffer continues from them.
    conn->start_reader(in.leftover());
    return conn;
}

}  // namespace

}  // namespace detail

using detail::Connection;
using detail::Inbox;
using detail::Route;

// The mutex guards connection and closed. The counters are atomic and are used without it, and the
// same order-id counter object is handed to every Connection the client dials.
struct Client::State {
    mutable std::mutex mutex;
    std::shared_ptr<Connection> connection;
    bool closed = false;
    std::shared_ptr<std::atomic<int>> next_order_id = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> next_request_id{kFirstRequestId};
};

Client::Client(std::string host, std::uint16_t port, int client_id, Bounds bounds)
    : host_(std::move(host)), port_(port), client_id_(client_id), bounds_(bounds), state_(std::make_unique<State>()) {}

// The connection is moved out under the lock but destroyed after it is released, so a join in its
// destructor never runs while the lock is held.
Client::~Client() {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(state_->mutex);
        conn = std::move(state_->connection);
    }
}

Result<std::shared_ptr<Client>> Client::connect(std::string host, std::uint16_t port, int client_id, Bounds bounds,
                                                std::stop_token stop) {
    std::shared_ptr<Client> client(new Client(std::move(host), port, client_id, bounds));
    // No lock is taken here, because no other thread can reach the new client yet.
    auto conn = detail::dial(client->host_, port, client_id, bounds, client->state_->next_order_id, std::move(stop));
    if (!conn) return conn.error();
    client->state_->connection = std::move(conn.value());
    return client;
}

namespace {

CoreError closed_by_client() { return wire::failure("the TWS connection was closed", ECANCELED); }

}  // namespace

// closed is checked both before and after the dial, because close may run while the dial is in
// progress.
Result<void> Client::redial(std::stop_token stop) {
    std::shared_ptr<Connection> old;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return closed_by_client();
        old = std::move(state_->connection);
    }
    // The connection closes here only if no caller of current() still holds it.
    old.reset();
    auto conn = detail::dial(host_, port_, client_id_, bounds_, state_->next_order_id, std::move(stop));
    if (!conn) return conn.error();
    std::lock_guard lock(state_->mutex);
    // A close made while the dial ran found no connection to end: this one
    // is released instead of installed.
    if (state_->closed) return closed_by_client();
    state_->connection = std::move(conn.value());
    return {};
}

void Client::close() {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(state_->mutex);
        // The ended connection stays installed, so current() still returns it and connection_ended
        // reports true. It is ended outside the lock.
        state_->closed = true;
        conn = state_->connection;
    }
    if (conn) conn->end(closed_by_client());
}

std::shared_ptr<Connection> Client::current() const {
    std::lock_guard lock(state_->mutex);
    return state_->connection;
}

int Client::server_version() const {
    auto c = current();
    return c ? c->server_version : 0;
}

std::string Client::connection_time() const {
    auto c = current();
    return c ? c->connection_time : std::string();
}

std::optional<ManagedAccounts> Client::managed_accounts_at_connect() const {
    auto c = current();
    return c ? c->router.latest_managed_accounts() : std::nullopt;
}

// Returns the counter's value and advances it by one; concurrent callers each get a different
// value.
int Client::take_order_id() { return state_->next_order_id->fetch_add(1); }

bool Client::connection_ended() const {
    auto c = current();
    // The client counts as ended when it has no connection or when the router has recorded an end.
    return !c || c->router.end_reason().has_value();
}

namespace {

CoreError no_connection() { return wire::failure("the TWS connection has closed", ENOTCONN); }

// The atomic add wraps at INT_MAX. A counter at INT_MAX returns INT_MAX and wraps to INT_MIN; the
// next call sees INT_MIN, resets the counter and returns kFirstRequestId.
int new_request_id(std::atomic<int>& counter) {
    int id = counter.fetch_add(1);
    if (id < kFirstRequestId) {
        // Wrapped past the int range; start the request range again.
        counter.store(kFirstRequestId + 1);
        id = kFirstRequestId;
    }
    return id;
}

}  // namespace

Reader::Reader(std::shared_ptr<Inbox> inbox, std::weak_ptr<Connection> conn, int id)
    : inbox_(std::move(inbox)), conn_(std::move(conn)), id_(id) {}

// The moved-from reader keeps no inbox, so its destructor releases nothing.
Reader::Reader(Reader&& o) noexcept : inbox_(std::move(o.inbox_)), conn_(std::move(o.conn_)), id_(o.id_) {}

Reader& Reader::operator=(Reader&& o) noexcept {
    if (this != &o) {
        // The reader's own request is cancelled and unregistered before it takes over the other
        // one.
        release();
        inbox_ = std::move(o.inbox_);
        conn_ = std::move(o.conn_);
        id_ = o.id_;
    }
    return *this;
}

Reader::~Reader() { release(); }

Result<std::optional<Message>> Reader::next(std::chrono::milliseconds bound) {
    // An empty reader returns no message instead of an error.
    if (!inbox_) return std::optional<Message>();
    return inbox_->next(bound);
}

void Reader::cancel() {
    // No cancel is sent when cancel_msg is 0, meaning the request has none. The exchange also
    // makes any repeated call do nothing.
    if (!inbox_ || inbox_->cancel_msg == 0 || inbox_->cancel_sent.exchange(true)) return;
    auto conn = conn_.lock();
    if (!conn) return;
    auto frame = requests::cancel(inbox_->cancel_msg, inbox_->key);
    // After the connection has gone the cancel reaches nobody; nothing to report.
    if (frame) (void)conn->send(frame.value());
}

void Reader::release() {
    if (!inbox_) return;
    // The cancel is sent while the inbox and the connection are still known. The inbox is then
    // removed from the router, and both handles are dropped. If the connection has gone, the weak
    // lock fails and both steps are skipped.
    cancel();
    if (auto conn = conn_.lock()) conn->router.remove(inbox_);
    inbox_.reset();
    conn_.reset();
}

OrderUpdates::OrderUpdates(std::shared_ptr<Inbox> inbox, std::weak_ptr<Connection> conn)
    : inbox_(std::move(inbox)), conn_(std::move(conn)) {}
OrderUpdates::OrderUpdates(OrderUpdates&& o) noexcept : inbox_(std::move(o.inbox_)), conn_(std::move(o.conn_)) {}
OrderUpdates& OrderUpdates::operator=(OrderUpdates&& o) noexcept {
    if (this != &o) {
        release();
        inbox_ = std::move(o.inbox_);
        conn_ = std::move(o.conn_);
    }
    return *this;
}
OrderUpdates::~OrderUpdates() { release(); }

std::optional<Message> OrderUpdates::poll() {
    // poll never waits; next waits up to bound. Both return nothing for an empty subscription.
    return inbox_ ? inbox_->take(std::chrono::milliseconds(0)) : std::nullopt;
}

std::optional<Message> OrderUpdates::next(std::chrono::milliseconds bound) {
    return inbox_ ? inbox_->take(bound) : std::nullopt;
}

// The subscription counts as ended when it has no inbox, or when its inbox is drained and ended.
bool OrderUpdates::ended() const { return !inbox_ || inbox_->drained_and_ended(); }

// Order updates have no cancel message, so release only unregisters.
void OrderUpdates::release() {
    if (!inbox_) return;
    if (auto conn = conn_.lock()) conn->router.remove(inbox_);
    inbox_.reset();
    conn_.reset();
}

namespace {

// Registers the inbox before sending, so no reply can come before its reader.
template <class Wrap>
Result<Reader> send_registered(const std::shared_ptr<Connection>& conn, Route route, int key, int cancel_msg,
                               Result<std::string> frame, std::chrono::milliseconds bound, Wrap wrap) {
    if (!frame) return frame.error();
    // When registering fails, nothing is sent.
    auto inbox = conn->router.add(route, key, cancel_msg, bound);
    if (!inbox) return inbox.error();
    Reader reader = wrap(inbox.value(), conn, key);
    if (auto sent = conn->send(frame.value()); !sent) {
        // Nothing reached TWS, so there is nothing to cancel.
        inbox.value()->cancel_sent.store(true);
        return sent.error();
    }
    return reader;
}

}  // namespace

Reader Client::make_reader(std::shared_ptr<Inbox> inbox, std::weak_ptr<Connection> conn, int id) {
    return Reader(std::move(inbox), std::move(conn), id);
}

Result<Reader> Client::keyless_request(int kind, std::chrono::milliseconds bound) {
    auto conn = current();
    if (!conn) return no_connection();
    // Any kind other than the two named ones requests open orders. Requests without a key register
    // under key -1.
    switch (kind) {
        case requests::out::kReqManagedAccts:
            return send_registered(conn, Route::ManagedAccounts, -1, 0, requests::managed_accounts(), bound,
                                   make_reader);
        case requests::out::kReqPositions:
            return send_registered(conn, Route::Positions, -1, requests::out::kCancelPositions,
                                   requests::positions(conn->server_version), bound, make_reader);
        default:
            return send_registered(conn, Route::OpenOrders, -1, 0, requests::all_open_orders(), bound,
                                   make_reader);
    }
}

Result<Reader> Client::request_managed_accounts() {
    return keyless_request(requests::out::kReqManagedAccts, std::chrono::milliseconds(0));
}

Result<Reader> Client::request_positions(std::chrono::milliseconds bound) {
    return keyless_request(requests::out::kReqPositions, bound);
}

Result<Reader> Client::request_open_orders(std::chrono::milliseconds bound) {
    return keyless_request(requests::out::kReqAllOpenOrders, bound);
}

Result<Reader> Client::request_account_summary(std::string_view group, std::string_view tags) {
    auto conn = current();
    if (!conn) return no_connection();
    // The new id is both the request id in the frame and the inbox key, so replies to it reach
    // this reader.
    const int id = new_request_id(state_->next_request_id);
    return send_registered(conn, Route::Request, id, requests::out::kCancelAccountSummary,
                           requests::account_summary(conn->server_version, id, group, tags),
                           std::chrono::milliseconds(0), make_reader);
}

Result<Reader> Client::request_matching_symbols(std::string_view pattern) {
    auto conn = current();
    if (!conn) return no_connection();
    const int id = new_request_id(state_->next_request_id);
    return send_registered(conn, Route::Request, id, 0,
                           requests::matching_symbols(conn->server_version, id, pattern),
                           std::chrono::milliseconds(0), make_reader);
}

Result<Reader> Client::request_contract_details(const ContractQuery& contract) {
    auto conn = current();
    if (!conn) return no_connection();
    const int id = new_request_id(state_->next_request_id);
    return send_registered(conn, Route::Request, id, 0,
                           requests::contract_details(conn->server_version, id, contract),
                           std::chrono::milliseconds(0), make_reader);
}

Result<Reader> Client::request_pnl(std::string_view account, std::string_view model_code) {
    auto conn = current();
    if (!conn) return no_connection();
    const int id = new_request_id(state_->next_request_id);
    return send_registered(conn, Route::Request, id, requests::out::kCancelPnl,
                           requests::pnl(conn->server_version, id, account, model_code),
                           std::chrono::milliseconds(0), make_reader);
}

Result<Reader> Client::cancel_order(int order_id, std::string_view manual_cancel_time) {
    auto conn = current();
    if (!conn) return no_connection();
    // The wait is keyed by the order id on the OrderWait route, and it has no cancel message.
    return send_registered(conn, Route::OrderWait, order_id, 0,
                           requests::cancel_order(conn->server_version, order_id, manual_cancel_time),
                           std::chrono::milliseconds(0), make_reader);
}

// Registers no inbox; nothing in this call waits for a reply.
Result<void> Client::place_order(int order_id, const ContractQuery& contract, const OrderRequest& order) {
    auto conn = current();
    if (!conn) return no_connection();
    auto frame = requests::place_order(conn->server_version, order_id, contract, order);
    if (!frame) return frame.error();
    return conn->send(frame.value());
}

void Client::end_order_updates() {
    // Does nothing when there is no connection.
    if (auto conn = current()) conn->router.end_order_updates();
}

Result<OrderUpdates> Client::subscribe_order_updates() {
    auto conn = current();
    if (!conn) return no_connection();
    // The subscription inbox is registered under key -1, with no cancel message and no bound
    // given.
    auto inbox = conn->router.add(Route::OrderUpdates, -1, 0);
    if (!inbox) return inbox.error();
    return OrderUpdates(inbox.value(), conn);
}

}  // namespace halvoran::tws
