#pragma once

// The Beast WebSocket under WsStream, plain or TLS, behind an interface:
// Beast's templates are built once per stream type, in ws_layer_plain.cpp
// and ws_layer_tls.cpp, and the stream's own logic (ws_stream.cpp) builds
// only Asio's context and socket. Module-private; Asio here, no Beast.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "dxtrade/ws_stream.hpp"
#include "halvoran/error.hpp"

namespace halvoran::dxtrade::ws_detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Bound to the context's own executor type: the type-erased default costs a
// copy and a destroy of the executor in every handler of every read.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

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

enum class WsControl { Ping, Pong, Close };
using ControlSeen = std::function<void(WsControl)>;
using Done = std::function<void(const error_code&)>;

// How the server answered the WebSocket handshake.
struct HandshakeAnswer {
    bool declined = false;  // an HTTP answer other than 101
    int status = 0;
    std::string location;
};
using HandshakeDone = std::function<void(const error_code&, const HandshakeAnswer&)>;

// One WebSocket stream with its read buffer. Handlers run inside the I/O
// context; none of them is called from the initiating call.
class WsLayer {
public:
    virtual ~WsLayer() = default;

    // The TCP socket under it all.
    virtual Socket& socket() = 0;
    virtual bool tls() const = 0;
    // The TLS handshake (TLS only), and why it failed, with OpenSSL's
    // reason for a refused certificate.
    virtual void async_tls_handshake(Done done) = 0;
    virtual std::string tls_failure(const error_code& ec) = 0;

    // Sends exactly the request's headers, in order, with a fresh key.
    virtual void async_handshake(const WsRequest& request, HandshakeDone done) = 0;
    // One message into the read buffer; `done` runs on `executor`.
    virtual void async_read(ReadExecutor executor, Done done) = 0;
    virtual void async_write_text(std::string_view text, Done done) = 0;
    // A close frame without status code, and the closing handshake.
    virtual void async_close(Done done) = 0;

    virtual bool is_open() = 0;
    // Of the message last read.
    virtual bool got_text() = 0;
    // The message last read, with `padding` readable bytes after it; may throw.
    virtual std::string_view message(std::size_t padding) = 0;
    // Drops that message; a buffer grown past `keep` goes back to the allocator.
    virtual void release_message(std::size_t keep) = 0;
    virtual std::size_t buffer_capacity() const = 0;
};

// Both with the stream's limits set: messages up to kWsMaxMessageBytes, no
// fragmenting, none of Beast's time-outs (each of them ends the connection).
std::unique_ptr<WsLayer> make_plain_layer(asio::io_context& io, ControlSeen control);
// Trusts the connection's roots (connection_trust_store) and the options'
// extra ones, and checks the request's host name or address.
Result<std::unique_ptr<WsLayer>> make_tls_layer(asio::io_context& io, const WsRequest& request,
                                                const WsTransportOptions& options, ControlSeen control);

// A read failed because the closing handshake completed.
bool closed_cleanly(const error_code& ec);

}  // namespace halvoran::dxtrade::ws_detail
