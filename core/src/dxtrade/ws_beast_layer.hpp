#pragma once

// The Beast side of WsLayer, for ws_layer_plain.cpp and ws_layer_tls.cpp
// only: each builds BeastLayer for its own stream type.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "dxtrade/ws_layer.hpp"

namespace halvoran::dxtrade::ws_detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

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
inline void beast_close_socket(ReadyFirstSocket& s) { beast::close_socket(s.socket()); }

template <class Handler>
void async_teardown(beast::role_type role, ReadyFirstSocket& s, Handler&& handler) {
    websocket::async_teardown(role, s.socket(), std::forward<Handler>(handler));
}

// The client never offers permessage-deflate, so Beast's deflate code is
// left out of the build.
inline constexpr bool kDeflate = false;

template <class Ws>
class BeastLayer : public WsLayer {
public:
    template <class... Args>
    BeastLayer(ControlSeen control, Args&&... args) : ws_(std::forward<Args>(args)...) {
        ws_.read_message_max(kWsMaxMessageBytes);
        ws_.auto_fragment(false);
        // No Beast time-outs: each of them ends the connection. WsStream's
        // are its deadlines and the bound on a closing read.
        ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                       false});
        ws_.control_callback([control = std::move(control)](websocket::frame_type kind, beast::string_view) {
            control(kind == websocket::frame_type::close  ? WsControl::Close
                    : kind == websocket::frame_type::ping ? WsControl::Ping
                                                          : WsControl::Pong);
        });
    }

    Socket& socket() override { return beast::get_lowest_layer(ws_).socket(); }
    bool tls() const override { return false; }
    void async_tls_handshake(Done done) override { asio::post(ws_.get_executor(), [done] { done(error_code{}); }); }
    std::string tls_failure(const error_code& ec) override { return ec.message(); }

    // Heavy to build: each is built for each stream type in its own file
    // (see the explicit instantiations there), so no file builds them all.
    void async_handshake(const WsRequest& request, HandshakeDone done) override;
    void async_read(ReadExecutor executor, Done done) override;
    void async_write_text(std::string_view text, Done done) override;
    void async_close(Done done) override;

    bool is_open() override { return ws_.is_open(); }
    bool got_text() override { return ws_.got_text(); }

    std::string_view message(std::size_t padding) override {
        (void)buffer_.prepare(padding);
        const auto data = buffer_.cdata();
        return {static_cast<const char*>(data.data()), data.size()};
    }
    void release_message(std::size_t keep) override {
        buffer_.consume(buffer_.size());
        if (buffer_.capacity() > keep) buffer_.shrink_to_fit();
    }
    std::size_t buffer_capacity() const override { return buffer_.capacity(); }

protected:
    Ws& ws() { return ws_; }

private:
    Ws ws_;
    beast::flat_buffer buffer_;
    http::response<http::string_body> answer_;
};

template <class Ws>
void BeastLayer<Ws>::async_handshake(const WsRequest& request, HandshakeDone done) {
    ws_.set_option(websocket::stream_base::decorator([headers = request.headers](websocket::request_type& req) {
        // Beast made the key it will check the answer against; keep it
        // and send exactly our headers, in our order.
        const std::string key(req[http::field::sec_websocket_key]);
        req.clear();
        for (const auto& [name, value] : headers) {
            req.insert(name, name == "Sec-WebSocket-Key" ? key : value);
        }
    }));
    ws_.async_handshake(answer_, request.host, request.target, [this, done = std::move(done)](const error_code& ec) {
        HandshakeAnswer answer;
        if (ec == websocket::error::upgrade_declined) {
            answer.declined = true;
            answer.status = static_cast<int>(answer_.result_int());
            answer.location = std::string(answer_[http::field::location]);
        }
        done(ec, answer);
    });
}

template <class Ws>
void BeastLayer<Ws>::async_read(ReadExecutor executor, Done done) {
    ws_.async_read(buffer_, asio::bind_executor(executor, [done = std::move(done)](const error_code& ec, std::size_t) {
                       done(ec);
                   }));
}

template <class Ws>
void BeastLayer<Ws>::async_write_text(std::string_view text, Done done) {
    ws_.text(true);
    ws_.async_write(asio::buffer(text.data(), text.size()),
                    [done = std::move(done)](const error_code& ec, std::size_t) { done(ec); });
}

template <class Ws>
void BeastLayer<Ws>::async_close(Done done) {
    ws_.async_close(websocket::close_code::none, std::move(done));
}

// The plain stream; its read is built in ws_layer_plain_read.cpp.
using PlainWs = websocket::stream<ReadyFirstSocket, kDeflate>;
extern template void BeastLayer<PlainWs>::async_read(ReadExecutor, Done);

}  // namespace halvoran::dxtrade::ws_detail
