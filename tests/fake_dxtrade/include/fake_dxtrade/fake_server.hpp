#pragma once

// A fake dxTrade web-trading server for tests: HTTP/1.1 with keep-alive and
// the WebSocket upgrade on one port of 127.0.0.1, plain or TLS. It records
// every request and every frame it receives as raw bytes, answers HTTP
// requests through a table of route handlers, and plays a script on each
// WebSocket it accepts. No Boost header here: test files stay quick to build.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake_dxtrade {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One HTTP request as it arrived, the WebSocket upgrade included.
struct RecordedRequest {
    std::size_t connection = 0;  // 1 for the first TCP connection accepted
    std::string method;
    std::string target;          // path and query, as sent
    std::string version;         // "HTTP/1.1"
    Headers headers;             // in the order sent, names as sent
    std::string body;
    std::string raw;             // the bytes of the request, head and body

    // The path of the target, without its query.
    std::string path() const;
    // The value of the first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // Every header of that name, in order.
    std::vector<std::string> headers_named(std::string_view name) const;
};

enum class Opcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// One WebSocket frame received from a client, unmasked.
struct RecordedFrame {
    std::size_t connection = 0;  // TCP connection number, as in RecordedRequest
    std::size_t websocket = 0;   // 1 for the first WebSocket accepted
    bool fin = true;
    Opcode opcode = Opcode::Text;
    bool masked = true;
    std::string payload;
    std::string raw;             // the frame's bytes as received, masked
};

// The answer of a route handler.
struct HttpReply {
    int status = 200;
    Headers headers;             // written in order; Content-Length is added
    std::string body;
    Duration delay{0};           // wait before answering
    bool silent = false;         // never answer, keep the connection open
    bool close_after = false;    // close the connection after answering
    Duration trickle{0};         // set: the body goes out one byte at a time, this far apart
};

using RouteHandler = std::function<HttpReply(const RecordedRequest&)>;

// One step of a WebSocket script, taken after its delay.
struct WsStep {
    enum class Kind { Text, Binary, Ping, Pong, Close, DropTcp, Raw, Burst, Silence };
    Kind kind = Kind::Text;
    std::string payload;                // frame payload; the bytes for Raw
    std::optional<std::uint16_t> code;  // Close: status code; none sends an empty payload
    Duration delay{0};
    std::size_t count = 1;              // Burst: how many text frames of payload

    static WsStep text(std::string payload, Duration delay = Duration{0});
    // The Atmosphere heartbeat with message-size tracking on.
    static WsStep heartbeat(Duration delay = Duration{0});
    static WsStep binary(std::string payload, Duration delay = Duration{0});
    static WsStep ping(std::string payload = {}, Duration delay = Duration{0});
    static WsStep pong(std::string payload = {}, Duration delay = Duration{0});
    static WsStep close(std::optional<std::uint16_t> code, Duration delay = Duration{0});
    // Ends the TCP connection without a closing handshake.
    static WsStep drop_tcp(Duration delay = Duration{0});
    // Bytes written as they are, for frames the script builds itself.
    static WsStep raw(std::string bytes, Duration delay = Duration{0});
    // `count` text frames written back to back, a batch at a time, for
    // benchmarks; memory stays flat however large `count` is.
    static WsStep burst(std::string payload, std::size_t count);
    // From here on the server writes nothing more on this WebSocket: no
    // further step, push, pong or answer to a close frame. It keeps the
    // connection open and goes on recording what it receives.
    static WsStep silence(Duration delay = Duration{0});
};

// How the server treats one WebSocket upgrade request.
struct WsScript {
    enum class Handshake { Accept, Refuse, Silent, DropTcp };
    Handshake handshake = Handshake::Accept;
    int refuse_status = 403;     // Refuse: the HTTP status of the answer
    std::vector<WsStep> steps;   // played in order after the handshake
    Headers refuse_headers;      // Refuse: sent with the answer (a Location, say)
    Duration delay{0};           // Accept, Refuse: wait this long before answering

    static WsScript accept(std::vector<WsStep> steps = {});
    static WsScript refuse(int status, Headers headers = {});
    // Reads the upgrade request and never answers it.
    static WsScript silent();
    // Closes the TCP connection on the upgrade request.
    static WsScript drop_tcp();
};

// One frame the server wrote to a client, to check a script ran.
struct SentFrame {
    std::size_t websocket = 0;
    WsStep::Kind kind = WsStep::Kind::Text;
    std::string payload;
};

struct TlsIdentity {
    std::string certificate_pem;  // leaf first, then any chain
    std::string private_key_pem;
};

struct ServerOptions {
    std::optional<TlsIdentity> tls;  // set: every connection speaks TLS
    std::uint16_t port = 0;          // 0: an ephemeral port
    std::string websocket_path = "/client/connector";
};

class FakeDxTradeServer {
public:
    // Listens on 127.0.0.1 with an ephemeral port and serves on a thread of
    // its own until stop() or destruction. Check ok() before use.
    explicit FakeDxTradeServer(ServerOptions options = {});
    ~FakeDxTradeServer();
    FakeDxTradeServer(const FakeDxTradeServer&) = delete;
    FakeDxTradeServer& operator=(const FakeDxTradeServer&) = delete;

    bool ok() const;
    const std::string& error() const;  // why it could not start
    std::uint16_t port() const;
    // "http://127.0.0.1:{port}", or "https://..." with TLS.
    std::string base_url() const;

    // Closes every connection and ends the serving thread. Idempotent.
    void stop();

    // HTTP routes: exact method and path (the target without its query).
    // A later route for the same pair replaces the earlier one. A request
    // without a route is answered 404.
    void route(std::string method, std::string path, RouteHandler handler);

    // Scripts for the coming WebSocket upgrades, taken in order; once they
    // are used up, `default_script` serves (accept, then stay open).
    void add_ws_script(WsScript script);
    void set_default_ws_script(WsScript script);

    // Plays steps on an open WebSocket (1-based, in order of acceptance), or
    // on every open one; from any thread, route handlers included.
    void send(std::size_t websocket, WsStep step);
    void send_to_all(WsStep step);

    // What has been received and done so far.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedFrame> frames() const;
    std::vector<SentFrame> sent() const;
    std::size_t connections_accepted() const;
    std::size_t websockets_accepted() const;
    std::size_t websockets_open() const;
    // The server names (SNI) that TLS clients asked for, in order.
    std::vector<std::string> tls_server_names() const;

    // Waits until `done` holds for this server, re-tested on every change;
    // false when `timeout` passed first.
    bool wait_until(const std::function<bool(const FakeDxTradeServer&)>& done,
                    Duration timeout) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Frames as a dxTrade server writes them with message-size tracking on:
// each envelope preceded by its length and "|".
std::string atmosphere_frame(const std::vector<std::string>& envelopes);
// One envelope's JSON text: {"type":...,"accountId":...,"body":...}; the
// account id and body are JSON texts.
std::string envelope(std::string_view type, std::string_view account_id_json,
                     std::string_view body_json);

}  // namespace fake_dxtrade
