// The module's one Beast translation unit.
//
// Beast fails a WebSocket stream for good on any error its operation sees,
// a cancel included, and its idle time-out and the socket's expiry close the
// connection; SO_RCVTIMEO does nothing to Asio reads. So a read with a
// time-out keeps one async_read pending and runs the I/O context until the
// deadline: on time-out the read simply stays pending for the next call.

#include "dxtrade/ws_stream.hpp"

#include <deque>
#include <functional>
#include <stop_token>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/x509_vfy.h>

#include "dxtrade/http_agent.hpp"
#include "halvoran/text.hpp"

namespace halvoran::dxtrade {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Bound to the context's own executor type: the type-erased default costs a
// copy and a destroy of the executor in every handler of every read.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

// The TCP socket under Beast. Beast asks for at most 1536 bytes at a time,
// and every read the reactor completes costs an epoll_wait besides the
// recv; so a read first takes what the socket already holds, without
// waiting, 64 KiB at a time, and completes through the read handler's
// executor. Only a socket with nothing to read waits in the reactor, and a
// read as large as the read-ahead (a large message, TLS records) goes
// straight into the caller's buffers.
class ReadyFirstSocket {
public:
    using executor_type = Socket::executor_type;
    using lowest_layer_type = Socket::lowest_layer_type;

    static constexpr std::size_t kReadAhead = 64 * 1024;

    explicit ReadyFirstSocket(asio::io_context& io) : socket_(io) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const noexcept { return socket_.lowest_layer(); }
    Socket& socket() noexcept { return socket_; }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        error_code ec;
        std::size_t n = 0;
        const std::size_t wanted = asio::buffer_size(buffers);
        // A read of nothing (TLS asks for one) completes as the socket's
        // own does, whatever the socket holds or has ended with.
        if (wanted == 0) {
            socket_.async_read_some(buffers, std::forward<Handler>(handler));
            return;
        }
        // Only a socket set non-blocking answers at once when it is empty.
        if (begin_ == end_ && socket_.is_open() && socket_.non_blocking()) {
            if (wanted >= kReadAhead) {
                n = socket_.receive(buffers, 0, ec);
                if (ec != asio::error::would_block) return complete(std::forward<Handler>(handler), ec, n);
            } else {
                if (!ahead_) ahead_ = std::make_unique<char[]>(kReadAhead);
                const std::size_t got = socket_.receive(asio::buffer(ahead_.get(), kReadAhead), 0, ec);
                if (!ec) {
                    begin_ = 0;
                    end_ = got;
                } else if (ec != asio::error::would_block) {
                    return complete(std::forward<Handler>(handler), ec, 0);
                }
            }
        }
        if (begin_ < end_) {
            n = asio::buffer_copy(buffers, asio::buffer(ahead_.get() + begin_, end_ - begin_));
            begin_ += n;
            return complete(std::forward<Handler>(handler), error_code{}, n);
        }
        socket_.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        socket_.async_write_some(buffers, std::forward<Handler>(handler));
    }

private:
    // Never inside the initiating call: posted to the handler's executor.
    template <class Handler>
    void complete(Handler&& handler, const error_code& ec, std::size_t n) {
        const auto ex = asio::get_associated_executor(handler, socket_.get_executor());
        asio::post(ex, beast::bind_front_handler(std::forward<Handler>(handler), ec, n));
    }

    Socket socket_;
    std::unique_ptr<char[]> ahead_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Beast ends the TCP connection through these: after the closing
// handshake, and when one of its operations fails the stream.
void beast_close_socket(ReadyFirstSocket& s) { beast::close_socket(s.socket()); }

template <class Handler>
void async_teardown(beast::role_type role, ReadyFirstSocket& s, Handler&& handler) {
    websocket::async_teardown(role, s.socket(), std::forward<Handler>(handler));
}

using PlainWs = websocket::stream<ReadyFirstSocket>;
using TlsWs = websocket::stream<ssl::stream<ReadyFirstSocket>>;

std::string error_text(const error_code& ec) { return to_valid_utf8(ec.message()); }

bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

constexpr const char* kAbandoned = "the connect was abandoned";

// A read buffer grown past this by a large message is given back before
// the next read; smaller ones stay, so small messages never reallocate.
constexpr std::size_t kKeptReadBufferBytes = 64 * 1024;

// Work that the read posts, run by the reading thread itself between rounds
// of the I/O context.
class PostedWork {
public:
    template <class F>
    void push(F&& f) {
        queue_.push_back(std::make_unique<Held<std::decay_t<F>>>(std::forward<F>(f)));
    }
    // Runs what is queued, and what that queues; false when nothing was.
    bool run() {
        if (queue_.empty()) return false;
        while (!queue_.empty()) {
            std::unique_ptr<Base> work = std::move(queue_.front());
            queue_.pop_front();
            work->run();
        }
        return true;
    }
    void clear() { queue_.clear(); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Held final : Base {
        explicit Held(F&& fn) : f(std::move(fn)) {}
        void run() override { f(); }
        F f;
    };
    std::deque<std::unique_ptr<Base>> queue_;
};

// The executor of the read's handler. Beast posts the completion of a read
// whose message it already holds; posted to the I/O context, that costs a
// round of the reactor (an epoll_wait) for every message. Queued here, the
// reading thread runs it at once. What completes inside the context runs
// inline, as the context's own executor would run it.
class ReadExecutor {
public:
    ReadExecutor(asio::io_context& io, PostedWork& posted) noexcept : io_(&io), posted_(&posted) {}

    asio::execution_context& context() const noexcept { return *io_; }
    void on_work_started() const noexcept {}
    void on_work_finished() const noexcept {}
    template <class F, class A>
    void dispatch(F&& f, const A&) const {
        if (!io_->get_executor().running_in_this_thread()) return posted_->push(std::forward<F>(f));
        std::decay_t<F> fn(std::forward<F>(f));
        fn();
    }
    template <class F, class A>
    void post(F&& f, const A&) const {
        posted_->push(std::forward<F>(f));
    }
    template <class F, class A>
    void defer(F&& f, const A&) const {
        posted_->push(std::forward<F>(f));
    }
    friend bool operator==(const ReadExecutor& a, const ReadExecutor& b) noexcept { return a.posted_ == b.posted_; }
    friend bool operator!=(const ReadExecutor& a, const ReadExecutor& b) noexcept { return !(a == b); }

private:
    asio::io_context* io_;
    PostedWork* posted_;
};

}  // namespace

struct WsStream::Impl {
    // Run by one thread at a time: no wake-ups of other threads per handler.
    asio::io_context io{1};
    // Declared after the context: its work is destroyed first.
    PostedWork posted;
    std::optional<ssl::context> tls;
    tcp::resolver resolver{io};
    std::unique_ptr<PlainWs> plain;
    std::unique_ptr<TlsWs> secure;
    WsTransportOptions options;
    Interrupt interrupt;
    // Wakes the thread waiting in the context when the stop is asked for.
    std::optional<std::stop_callback<std::function<void()>>> wake;

    std::optional<std::chrono::nanoseconds> read_timeout;
    beast::flat_buffer buffer;
    // The last message handed out is still in `buffer`.
    bool message_held = false;
    bool read_pending = false;
    bool read_done = false;
    error_code read_ec;
    bool read_was_text = false;
    // Pings and pongs seen while a read waits, reported before its message.
    std::deque<websocket::frame_type> controls;
    // Set once the stream can no longer be used; the text of why.
    std::optional<std::string> ended;
    bool close_sent = false;
    // The server's close frame arrived: what fails after it (a TLS peer that
    // drops TCP without its close_notify) is still an orderly close.
    bool close_received = false;

    // Handlers still pending run here, while everything they touch exists.
    // No close frame: a stream dropped unused just loses its socket.
    ~Impl() {
        wake.reset();
        if (plain || secure) close_socket();
        drain_handlers();
        posted.clear();
    }

    // Lets the handlers of a closed socket run, each with its error, within
    // close_timeout; one that throws is not allowed to end the caller.
    void drain_handlers() noexcept {
        const auto until = Clock::now() + options.close_timeout;
        while (Clock::now() < until) {
            try {
                do {
                    if (io.stopped()) io.restart();
                    io.run_until(until);
                } while (posted.run() && Clock::now() < until);
                return;
            } catch (...) {
            }
        }
    }

    template <class F>
    decltype(auto) with_ws(F&& f) {
        if (plain) return f(*plain);
        return f(*secure);
    }

    Socket& socket() {
        if (plain) return plain->next_layer().socket();
        return secure->next_layer().next_layer().socket();
    }

    void close_socket() {
        error_code ec;
        socket().shutdown(Socket::shutdown_both, ec);
        socket().close(ec);
    }

    void watch(const Interrupt& next) {
        wake.reset();
        interrupt = next;
        if (interrupt.stop.stop_possible()) {
            wake.emplace(interrupt.stop, std::function<void()>([this] { asio::post(io, [] {}); }));
        }
    }

    // Runs handlers until `done` holds or the deadline (or the interrupt's)
    // passes; false on a deadline, or at once when the stop is asked for.
    // The context is restarted whenever it ran out of work.
    template <class Done>
    bool run_until(Clock::time_point deadline, Done&& done) {
        deadline = interrupt.bound(deadline);
        while (!done()) {
            if (posted.run()) continue;
            if (interrupt.stopped()) return false;
            if (io.stopped()) io.restart();
            if (io.run_one_until(deadline) == 0 && Clock::now() >= deadline) {
                posted.run();
                return done();
            }
        }
        return true;
    }

    // Runs handlers that are ready without waiting until `done` holds; a
    // message already buffered needs no deadline and no blocking wait.
    template <class Done>
    bool poll_until(Done&& done) {
        while (!done()) {
            if (posted.run()) continue;
            if (io.stopped()) io.restart();
            if (io.poll_one() == 0) return done();
        }
        return true;
    }

    // Once a deadline is missed the operation cannot be taken back (a cancel
    // fails the stream), so the connection is ended and its handlers drained.
    void abandon(std::string why) {
        if (!ended) ended = std::move(why);
        resolver.cancel();
        close_socket();
        drain_handlers();
    }

    // No longer open while our read waits: a close frame came, or Beast
    // answered a protocol error of the peer's (a frame too large, text that is
    // not UTF-8) with one, and the read now waits for the peer to end the
    // connection.
    bool closing() {
        return with_ws([](auto& ws) { return !ws.is_open(); });
    }

    // That wait is bounded: after close_timeout the receiving side is shut
    // down, which ends it as the peer's own end would, so the read still
    // reports its cause. False only when the stop was asked for.
    bool finish_closing_read() {
        const auto done = [this] { return read_done; };
        if (run_until(Clock::now() + options.close_timeout, done)) return true;
        if (interrupt.stopped()) return false;
        error_code ec;
        socket().shutdown(Socket::shutdown_receive, ec);
        if (run_until(Clock::now() + options.close_timeout, done)) return true;
        if (interrupt.stopped()) return false;
        abandon("WebSocket read failed: the server did not end the connection after the close frame");
        return true;
    }

    void start_read() {
        read_pending = true;
        read_done = false;
        with_ws([this](auto& ws) {
            ws.async_read(buffer, asio::bind_executor(ReadExecutor(io, posted), [this](const error_code& ec, std::size_t) {
                read_done = true;
                read_ec = ec;
                if (!ec) with_ws([this](auto& w) { read_was_text = w.got_text(); });
            }));
        });
    }

    // The message handed out last is given up; a buffer that a large one
    // grew goes back to the allocator.
    void release_message() {
        if (!message_held) return;
        message_held = false;
        buffer.consume(buffer.size());
        if (buffer.capacity() > kKeptReadBufferBytes) buffer.shrink_to_fit();
    }
};

namespace {

// Lives as long as the last handler of the connect that holds it.
struct ConnectState {
    WsRequest request;
    std::string where;
    std::string stage;
    std::optional<std::string> failure;
    bool done = false;
    http::response<http::string_body> answer;
    bool refused = false;

    void fail(const std::string& what, const error_code& ec) {
        failure = what + ": " + error_text(ec);
        done = true;
    }
};

void start_ws_handshake(WsStream::Impl& s, const std::shared_ptr<ConnectState>& st) {
    st->stage = "WebSocket handshake with " + st->where;
    s.with_ws([&](auto& ws) {
        ws.set_option(websocket::stream_base::decorator([headers = st->request.headers](websocket::request_type& req) {
            // Beast made the key it will check the answer against; keep it
            // and send exactly our headers, in our order.
            const std::string key(req[http::field::sec_websocket_key]);
            req.clear();
            for (const auto& [name, value] : headers) {
                req.insert(name, name == "Sec-WebSocket-Key" ? key : value);
            }
        }));
        ws.async_handshake(st->answer, st->request.host, st->request.target, [st](const error_code& ec) {
            if (ec == websocket::error::upgrade_declined) {
                st->refused = true;
                st->failure = "WebSocket handshake refused by " + st->where + " with HTTP " +
                              std::to_string(st->answer.result_int());
                st->done = true;
                return;
            }
            if (ec) return st->fail("WebSocket handshake with " + st->where + " failed", ec);
            st->done = true;
        });
    });
}

// OpenSSL's reason for refusing the server's certificate, when that is why
// the TLS handshake failed: "certificate has expired", "hostname mismatch".
std::string tls_failure(SSL* ssl, const error_code& ec) {
    std::string text = error_text(ec);
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
    return text;
}

// The roots libcurl trusts, and only those: OpenSSL's default paths would
// follow SSL_CERT_FILE and SSL_CERT_DIR, which libcurl ignores. Host names
// and addresses are checked by OpenSSL itself, so a mismatch has its reason.
Result<void> set_up_tls(WsStream::Impl& s, TlsWs& ws, const WsRequest& request) {
    SSL_CTX* ctx = s.tls->native_handle();
    const TrustStore& roots = curl_trust_store();
    if (!roots.ca_file.empty() || !roots.ca_path.empty()) {
        // A missing bundle leaves nothing trusted, as it does for libcurl.
        (void)SSL_CTX_load_verify_locations(ctx, roots.ca_file.empty() ? nullptr : roots.ca_file.c_str(),
                                            roots.ca_path.empty() ? nullptr : roots.ca_path.c_str());
    }
    if (!s.options.extra_root_pem.empty()) s.tls->add_certificate_authority(asio::buffer(s.options.extra_root_pem));
    ws.next_layer().set_verify_mode(ssl::verify_peer);
    SSL* ssl = ws.next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_ip_literal(request.host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, request.host.c_str()) != 1) {
            return CoreError::websocket("TLS setup failed: cannot check the server address");
        }
        return {};
    }
    if (X509_VERIFY_PARAM_set1_host(param, request.host.c_str(), request.host.size()) != 1) {
        return CoreError::websocket("TLS setup failed: cannot check the server name");
    }
    // Servers pick their certificate by name; an address is no name.
    if (SSL_set_tlsext_host_name(ssl, request.host.c_str()) != 1) {
        return CoreError::websocket("TLS setup failed: cannot set the server name");
    }
    return {};
}

}  // namespace

WsStream::WsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsStream::~WsStream() = default;

Result<std::unique_ptr<WsStream>> WsStream::connect(const WsRequest& request, const WsTransportOptions& options,
                                                    WsRefusal* refusal) {
    auto impl = std::make_unique<Impl>();
    Impl& s = *impl;
    s.options = options;
    try {
        if (request.tls) {
            s.tls.emplace(ssl::context::tls_client);
            s.secure = std::make_unique<TlsWs>(s.io, *s.tls);
            if (auto ready = set_up_tls(s, *s.secure, request); !ready) return std::move(ready).take_error();
        } else {
            s.plain = std::make_unique<PlainWs>(s.io);
        }
    } catch (const std::exception& e) {
        return CoreError::websocket("TLS setup failed: " + to_valid_utf8(e.what()));
    }

    s.with_ws([&s](auto& ws) {
        ws.read_message_max(kWsMaxMessageBytes);
        ws.auto_fragment(false);
        // No Beast time-outs: each of them ends the connection. Ours are the
        // deadlines below and the bound on a closing read.
        ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                      websocket::stream_base::none(), false});
        ws.control_callback([&s](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) s.close_received = true;
            if (kind != websocket::frame_type::close) s.controls.push_back(kind);
        });
    });
    s.watch(options.interrupt);

    auto st = std::make_shared<ConnectState>();
    st->request = request;
    st->where = request.host + ":" + request.port;
    st->stage = "resolving " + st->where;
    const auto started = Clock::now();
    const auto deadline = s.interrupt.bound(started + options.connect_timeout);
    try {
        Impl* sp = &s;
        s.resolver.async_resolve(request.host, request.port, [sp, st](const error_code& ec, tcp::resolver::results_type found) {
            if (ec) return st->fail("cannot resolve " + st->where, ec);
            st->stage = "connecting to " + st->where;
            asio::async_connect(sp->socket(), found, [sp, st](const error_code& ec2, const tcp::endpoint&) {
                if (ec2) return st->fail("TCP connect to " + st->where + " failed", ec2);
                error_code ignored;
                sp->socket().set_option(tcp::no_delay(true), ignored);
                sp->socket().non_blocking(true, ignored);
                if (!sp->secure) return start_ws_handshake(*sp, st);
                st->stage = "TLS handshake with " + st->where;
                sp->secure->next_layer().async_handshake(ssl::stream_base::client, [sp, st](const error_code& ec3) {
                    if (ec3) {
                        st->failure = "TLS handshake with " + st->where + " failed: " +
                                      tls_failure(sp->secure->next_layer().native_handle(), ec3);
                        st->done = true;
                        return;
                    }
                    start_ws_handshake(*sp, st);
                });
            });
        });

        if (!s.run_until(deadline, [&] { return st->done; })) {
            const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - started);
            const std::string text = s.interrupt.stopped()
                                         ? std::string(kAbandoned)
                                         : st->stage + " timed out after " + std::to_string(budget.count()) + " ms";
            s.abandon(text);
            return CoreError::websocket(text);
        }
    } catch (const std::exception& e) {
        // A handler that throws (a request header Beast cannot hold) must
        // not end the connect's thread.
        const std::string text = st->stage + " failed: " + to_valid_utf8(e.what());
        s.abandon(text);
        return CoreError::websocket(text);
    }
    if (st->failure) {
        if (st->refused && refusal) {
            refusal->status = static_cast<int>(st->answer.result_int());
            refusal->location = std::string(st->answer[http::field::location]);
        }
        const std::string text = *st->failure;
        s.abandon(text);
        return CoreError::websocket(text);
    }
    return std::unique_ptr<WsStream>(new WsStream(std::move(impl)));
}

void WsStream::set_read_timeout(std::optional<std::chrono::nanoseconds> timeout) { impl_->read_timeout = timeout; }

void WsStream::watch(const Interrupt& interrupt) { impl_->watch(interrupt); }

void set_stream_read_timeout(WsStream& stream, std::optional<std::chrono::nanoseconds> timeout) {
    stream.set_read_timeout(timeout);
}

WsRead WsStream::read() {
    Impl& s = *impl_;
    if (s.ended) return {WsRead::Kind::Failed, *s.ended};
    try {
        s.release_message();
        if (!s.read_pending) s.start_read();
        const auto done = [&s] { return s.read_done || !s.controls.empty(); };
        const auto done_or_closing = [&] { return done() || s.closing(); };
        bool finished = s.poll_until(done_or_closing) ||
                        (s.read_timeout
                            ? s.run_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(*s.read_timeout),
                                          done_or_closing)
                            : s.run_until(Clock::time_point::max(), done_or_closing));
        if (finished && !done()) finished = s.finish_closing_read();
        if (!finished) {
            if (!s.interrupt.stopped()) return {WsRead::Kind::TimedOut, {}};
            s.abandon(kAbandoned);
            return {WsRead::Kind::Failed, *s.ended};
        }
        if (s.ended) return {WsRead::Kind::Failed, *s.ended};
    } catch (const std::exception& e) {
        s.abandon("WebSocket read failed: " + to_valid_utf8(e.what()));
        return {WsRead::Kind::Failed, *s.ended};
    }
    if (!s.controls.empty()) {
        const bool ping = s.controls.front() == websocket::frame_type::ping;
        s.controls.pop_front();
        return {ping ? WsRead::Kind::Ping : WsRead::Kind::Pong, {}};
    }
    s.read_pending = false;
    s.read_done = false;
    if (s.read_ec == websocket::error::closed || (s.read_ec && s.close_received)) {
        s.ended = "the server closed the WebSocket";
        return {WsRead::Kind::Close, {}};
    }
    if (s.read_ec) {
        s.ended = "WebSocket read failed: " + error_text(s.read_ec);
        return {WsRead::Kind::Failed, *s.ended};
    }
    try {
        (void)s.buffer.prepare(kWsReadPadding);
    } catch (const std::exception& e) {
        s.abandon("WebSocket read failed: " + to_valid_utf8(e.what()));
        return {WsRead::Kind::Failed, *s.ended};
    }
    s.message_held = true;
    const auto message = s.buffer.cdata();
    return {s.read_was_text ? WsRead::Kind::Text : WsRead::Kind::Binary,
            std::string_view(static_cast<const char*>(message.data()), message.size())};
}

std::size_t WsStream::read_buffer_capacity() const { return impl_->buffer.capacity(); }

Result<void> WsStream::write_text(std::string_view text) {
    Impl& s = *impl_;
    if (s.ended) return CoreError::websocket(*s.ended);
    if (s.close_sent) return CoreError::websocket("the WebSocket is closing");
    // Shared with the handler, which may outlive this call if the write stalls.
    struct Outcome {
        bool done = false;
        error_code ec;
    };
    auto outcome = std::make_shared<Outcome>();
    try {
        s.with_ws([&](auto& ws) {
            ws.text(true);
            ws.async_write(asio::buffer(text.data(), text.size()), [outcome](const error_code& ec, std::size_t) {
                outcome->done = true;
                outcome->ec = ec;
            });
        });
        if (!s.run_until(Clock::now() + s.options.write_timeout, [&] { return outcome->done; })) {
            s.abandon(s.interrupt.stopped() ? kAbandoned : "WebSocket write timed out");
            return CoreError::websocket(*s.ended);
        }
    } catch (const std::exception& e) {
        s.abandon("WebSocket write failed: " + to_valid_utf8(e.what()));
        return CoreError::websocket(*s.ended);
    }
    if (outcome->ec) {
        s.ended = "WebSocket write failed: " + error_text(outcome->ec);
        return CoreError::websocket(*s.ended);
    }
    return {};
}

void WsStream::close() {
    Impl& s = *impl_;
    if (s.ended || s.close_sent) return;
    s.close_sent = true;
    auto closed = std::make_shared<bool>(false);
    try {
        s.with_ws([&](auto& ws) {
            ws.async_close(websocket::close_code::none, [closed](const error_code&) { *closed = true; });
        });
        // A pending read sees the server's answering close frame and ends too.
        s.run_until(Clock::now() + s.options.close_timeout, [&] { return *closed && (!s.read_pending || s.read_done); });
    } catch (const std::exception&) {
        // Closing is best effort; the socket goes below all the same.
    }
    s.abandon("the WebSocket was closed");
}

}  // namespace halvoran::dxtrade
