// The stream's logic over its Beast layer (ws_layer.hpp): the connect's
// stages, reads with a time-out, writes and the close.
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

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>

#include "dxtrade/ws_layer.hpp"
#include "halvoran/text.hpp"

namespace halvoran::dxtrade {

using namespace ws_detail;
using Clock = std::chrono::steady_clock;

namespace {

std::string error_text(const error_code& ec) { return to_valid_utf8(ec.message()); }

constexpr const char* kAbandoned = "the connect was abandoned";

// A read buffer grown past this by a large message is given back before
// the next read; smaller ones stay, so small messages never reallocate.
constexpr std::size_t kKeptReadBufferBytes = 64 * 1024;

}  // namespace

struct WsStream::Impl {
    // Run by one thread at a time: no wake-ups of other threads per handler.
    asio::io_context io{1};
    // Declared after the context: its work is destroyed first.
    PostedWork posted;
    tcp::resolver resolver{io};
    std::unique_ptr<WsLayer> layer;
    WsTransportOptions options;
    Interrupt interrupt;
    // Wakes the thread waiting in the context when the stop is asked for.
    std::optional<std::stop_callback<std::function<void()>>> wake;

    std::optional<std::chrono::nanoseconds> read_timeout;
    // The last message handed out is still in the layer's read buffer.
    bool message_held = false;
    bool read_pending = false;
    bool read_done = false;
    error_code read_ec;
    bool read_was_text = false;
    // Pings and pongs seen while a read waits, reported before its message.
    std::deque<WsControl> controls;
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
        if (layer) close_socket();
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

    Socket& socket() { return layer->socket(); }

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
    bool closing() { return !layer->is_open(); }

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
        layer->async_read(ReadExecutor(io, posted), [this](const error_code& ec) {
            read_done = true;
            read_ec = ec;
            if (!ec) read_was_text = layer->got_text();
        });
    }

    // The message handed out last is given up; a buffer that a large one
    // grew goes back to the allocator.
    void release_message() {
        if (!message_held) return;
        message_held = false;
        layer->release_message(kKeptReadBufferBytes);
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
    bool refused = false;
    HandshakeAnswer answer;

    void fail(const std::string& what, const error_code& ec) {
        failure = what + ": " + error_text(ec);
        done = true;
    }
};

void start_ws_handshake(WsStream::Impl& s, const std::shared_ptr<ConnectState>& st) {
    st->stage = "WebSocket handshake with " + st->where;
    s.layer->async_handshake(st->request, [st](const error_code& ec, const HandshakeAnswer& answer) {
        if (answer.declined) {
            st->refused = true;
            st->answer = answer;
            st->failure = "WebSocket handshake refused by " + st->where + " with HTTP " + std::to_string(answer.status);
            st->done = true;
            return;
        }
        if (ec) return st->fail("WebSocket handshake with " + st->where + " failed", ec);
        st->done = true;
    });
}

}  // namespace

WsStream::WsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsStream::~WsStream() = default;

Result<std::unique_ptr<WsStream>> WsStream::connect(const WsRequest& request, const WsTransportOptions& options,
                                                    WsRefusal* refusal) {
    auto impl = std::make_unique<Impl>();
    Impl& s = *impl;
    s.options = options;
    ControlSeen control = [&s](WsControl kind) {
        if (kind == WsControl::Close) s.close_received = true;
        if (kind != WsControl::Close) s.controls.push_back(kind);
    };
    if (request.tls) {
        auto layer = make_tls_layer(s.io, request, options, std::move(control));
        if (!layer) return std::move(layer).take_error();
        s.layer = std::move(layer).value();
    } else {
        s.layer = make_plain_layer(s.io, std::move(control));
    }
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
                if (!sp->layer->tls()) return start_ws_handshake(*sp, st);
                st->stage = "TLS handshake with " + st->where;
                sp->layer->async_tls_handshake([sp, st](const error_code& ec3) {
                    if (ec3) {
                        st->failure = "TLS handshake with " + st->where + " failed: " +
                                      to_valid_utf8(sp->layer->tls_failure(ec3));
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
            refusal->status = st->answer.status;
            refusal->location = st->answer.location;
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
        const bool ping = s.controls.front() == WsControl::Ping;
        s.controls.pop_front();
        return {ping ? WsRead::Kind::Ping : WsRead::Kind::Pong, {}};
    }
    s.read_pending = false;
    s.read_done = false;
    if (closed_cleanly(s.read_ec) || (s.read_ec && s.close_received)) {
        s.ended = "the server closed the WebSocket";
        return {WsRead::Kind::Close, {}};
    }
    if (s.read_ec) {
        s.ended = "WebSocket read failed: " + error_text(s.read_ec);
        return {WsRead::Kind::Failed, *s.ended};
    }
    std::string_view message;
    try {
        message = s.layer->message(kWsReadPadding);
    } catch (const std::exception& e) {
        s.abandon("WebSocket read failed: " + to_valid_utf8(e.what()));
        return {WsRead::Kind::Failed, *s.ended};
    }
    s.message_held = true;
    return {s.read_was_text ? WsRead::Kind::Text : WsRead::Kind::Binary, message};
}

std::size_t WsStream::read_buffer_capacity() const { return impl_->layer->buffer_capacity(); }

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
        s.layer->async_write_text(text, [outcome](const error_code& ec) {
            outcome->done = true;
            outcome->ec = ec;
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
        s.layer->async_close([closed](const error_code&) { *closed = true; });
        // A pending read sees the server's answering close frame and ends too.
        s.run_until(Clock::now() + s.options.close_timeout, [&] { return *closed && (!s.read_pending || s.read_done); });
    } catch (const std::exception&) {
        // Closing is best effort; the socket goes below all the same.
    }
    s.abandon("the WebSocket was closed");
}

}  // namespace halvoran::dxtrade
