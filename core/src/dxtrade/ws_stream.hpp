#pragma once

// The WebSocket under the dxTrade stream: plain TCP or TLS, one owner at a
// time. It owns its I/O context, so a read left pending by one thread (the
// connect) completes in the next owner (the reader thread) and nothing is
// lost. Hand it over by unique_ptr: it must never move while a read waits.
// No Beast header here; ws_stream.cpp is the one file that builds Beast.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dxtrade/interrupt.hpp"
#include "halvoran/error.hpp"

namespace halvoran::dxtrade {

// A handshake ready to send: where to connect and the exact request.
struct WsRequest {
    bool tls = false;
    std::string host;  // for the TCP connect, SNI and certificate check
    std::string port;
    std::string target;
    // Sent in this order and no others.
    std::vector<std::pair<std::string, std::string>> headers;
};

struct WsTransportOptions {
    // Resolve, TCP connect, TLS and WebSocket handshake together.
    std::chrono::milliseconds connect_timeout{30000};
    // The closing handshake (ours, or the one a protocol error starts), and
    // a write that the peer does not take.
    std::chrono::milliseconds close_timeout{2000};
    std::chrono::milliseconds write_timeout{30000};
    // PEM roots trusted besides libcurl's. Only test code sets it; there is
    // no way to switch verification off.
    std::string extra_root_pem;
    // Ends the connect, and every later wait of the stream, early; see watch().
    Interrupt interrupt;
};

// Readable bytes that follow every Text and Binary message in memory (what
// they hold is unspecified): a JSON parser that reads ahead can parse the
// message where it lies.
inline constexpr std::size_t kWsReadPadding = 64;

struct WsRead {
    enum class Kind { Text, Binary, Ping, Pong, Close, TimedOut, Failed };
    Kind kind = Kind::Failed;
    // The message for Text and Binary, in the stream's read buffer: valid
    // until the stream's next read, write or close. The failure text for
    // Failed, valid for the stream's life.
    std::string_view data;
};

inline constexpr std::size_t kWsMaxMessageBytes = 16u << 20;

// A handshake the server answered with something other than 101.
struct WsRefusal {
    int status = 0;
    std::string location;  // its Location header, for a redirect
};

class WsStream {
public:
    // Fails with CoreError::WebSocket naming the stage and the cause; a
    // refused handshake also fills `refusal` when given.
    static Result<std::unique_ptr<WsStream>> connect(const WsRequest& request,
                                                     const WsTransportOptions& options = {},
                                                     WsRefusal* refusal = nullptr);
    ~WsStream();
    WsStream(const WsStream&) = delete;
    WsStream& operator=(const WsStream&) = delete;

    // How long read() waits for any frame; none waits for ever.
    void set_read_timeout(std::optional<std::chrono::nanoseconds> timeout);

    // From now on a stop asked for closes the connection at once and fails
    // the wait under way; at the deadline a read gives TimedOut and a write
    // fails. An empty Interrupt ends the watch.
    void watch(const Interrupt& interrupt);

    // One message or control frame. TimedOut leaves the read pending, and
    // the stream stays usable. After Close or Failed every read fails. A
    // protocol error of the peer's (a frame too large, text that is not
    // UTF-8) fails the read once the closing handshake it starts has ended,
    // within close_timeout.
    WsRead read();

    Result<void> write_text(std::string_view text);

    // A close frame without status code, then the closing handshake, bounded
    // by close_timeout; afterwards the socket is closed. Only sent while the
    // connection is still open; the outcome is not reported.
    void close();

    // For tests: the bytes the read buffer keeps allocated between reads.
    std::size_t read_buffer_capacity() const;

    struct Impl;

private:
    explicit WsStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The read time-out of the stream's socket (none: no time-out).
void set_stream_read_timeout(WsStream& stream, std::optional<std::chrono::nanoseconds> timeout);

}  // namespace halvoran::dxtrade
