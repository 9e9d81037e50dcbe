// The fake server's one Asio translation unit. Everything runs on the
// server's own thread; the public calls only post work to it or read the
// records under the lock. WebSocket frames are read and written by hand, so
// the records hold exactly the bytes on the wire and scripts can send what a
// well-behaved library would refuse to.

#include "fake_dxtrade/fake_server.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <openssl/evp.h>

namespace fake_dxtrade {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Case-insensitive over ASCII. Each char goes through unsigned char before tolower, which keeps
// bytes above 0x7F in the range tolower accepts.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Checks an HTTP comma-separated list such as "keep-alive, Upgrade" for a token, trimming blanks
// and tabs from each item. The <= bound makes the item after the last comma get checked, so an
// empty list is checked as one empty item.
bool contains_token(std::string_view list, std::string_view token) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        std::string_view item = list.substr(start, end - start);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        start = end + 1;
    }
    return false;
}

// Builds the Sec-WebSocket-Accept value: SHA-1 of the key joined with the WebSocket GUID, then
// base64. EVP_EncodeBlock writes a trailing NUL, hence the +1. A 20-byte digest gives 28
// characters, and resize drops the NUL.
std::string websocket_accept(std::string_view key) {
    const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_Digest(input.data(), input.size(), digest, &digest_len, EVP_sha1(), nullptr);
    std::string out(4 * ((digest_len + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest,
                                  static_cast<int>(digest_len));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Builds a server frame: unmasked, FIN set, opcode in the low bits. A payload below 126 bytes has
// its length in one byte. Up to 65535 it is 126 plus 16 bits, and above that 127 plus 64 bits,
// both big-endian. For example, 300 bytes gives 7E 01 2C.
std::string frame_bytes(Opcode opcode, std::string_view payload) {
    std::string out;
    out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
    const std::uint64_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    out.append(payload);
    return out;
}

// Without a code, the close frame has an empty body. Otherwise the code is 2 bytes big-endian, so
// 1000 gives 03 E8.
std::string close_payload(std::optional<std::uint16_t> code) {
    if (!code) return {};
    return {static_cast<char>(*code >> 8), static_cast<char>(*code & 0xFF)};
}

// Any status Beast has no phrase for gets "Status", so the status line always has three parts.
std::string reason_text(int status) {
    const auto text = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    return text.empty() || text == "<unknown-status>" ? std::string("Status") : std::string(text);
}

// Content-Length always states the full body size, even when the body is trickled out later.
std::string http_head(const HttpReply& reply) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_text(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (reply.close_after) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

std::string http_answer(const HttpReply& reply) { return http_head(reply) + reply.body; }

// Caps both a WebSocket frame's payload and an HTTP body at 64 MiB.
constexpr std::size_t kMaxFrame = 64u << 20;
// Room for the huge cookies a hostile landing page can hand a client.
constexpr std::uint32_t kMaxHead = 4u << 20;
// The most copies of a burst frame joined into one write.
constexpr std::size_t kBurstBatch = 512;

}  // namespace

// Drops the query string: "/a?b=1" gives "/a".
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

// Returns the first header whose name matches, ignoring case; headers_named below returns every
// match in arrival order.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

std::vector<std::string> RecordedRequest::headers_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) out.push_back(v);
    }
    return out;
}

// Each factory fills kind, payload, close code and delay in that order; only close uses the code.
WsStep WsStep::text(std::string payload, Duration delay) { return {Kind::Text, std::move(payload), {}, delay}; }
WsStep WsStep::heartbeat(Duration delay) { return text("1|X", delay); }
WsStep WsStep::binary(std::string payload, Duration delay) { return {Kind::Binary, std::move(payload), {}, delay}; }
WsStep WsStep::ping(std::string payload, Duration delay) { return {Kind::Ping, std::move(payload), {}, delay}; }
WsStep WsStep::pong(std::string payload, Duration delay) { return {Kind::Pong, std::move(payload), {}, delay}; }
WsStep WsStep::close(std::optional<std::uint16_t> code, Duration delay) { return {Kind::Close, {}, code, delay}; }
WsStep WsStep::drop_tcp(Duration delay) { return {Kind::DropTcp, {}, {}, delay}; }
WsStep WsStep::raw(std::string bytes, Duration delay) { return {Kind::Raw, std::move(bytes), {}, delay}; }
// A burst has no delay of its own and carries a count of copies of one text frame.
WsStep WsStep::burst(std::string payload, std::size_t count) {
    WsStep s{Kind::Burst, std::move(payload), {}, Duration{0}};
    s.count = count;
    return s;
}
WsStep WsStep::silence(Duration delay) { return {Kind::Silence, {}, {}, delay}; }

// Only refuse() sets a status and headers; the other handshakes ignore them.
WsScript WsScript::accept(std::vector<WsStep> steps) { return {Handshake::Accept, 403, std::move(steps), {}, {}}; }
WsScript WsScript::refuse(int status, Headers headers) {
    return {Handshake::Refuse, status, {}, std::move(headers), {}};
}
WsScript WsScript::silent() { return {Handshake::Silent, 403, {}, {}, {}}; }
WsScript WsScript::drop_tcp() { return {Handshake::DropTcp, 403, {}, {}, {}}; }

// The account id and body go in verbatim, so the caller passes them as JSON (a quoted string, a
// number or null); the type is placed between quotes without escaping.
std::string envelope(std::string_view type, std::string_view account_id_json, std::string_view body_json) {
    std::string out = "{\"type\":\"";
    out += type;
    out += "\",\"accountId\":";
    out += account_id_json;
    out += ",\"body\":";
    out += body_json;
    out += "}";
    return out;
}

// Joins envelopes as "length|envelope", with "|" between them. For {"ab", "xyz"} this gives
// "2|ab|3|xyz". The length counts bytes.
std::string atmosphere_frame(const std::vector<std::string>& envelopes) {
    std::string out;
    for (const auto& e : envelopes) {
        if (!out.empty()) out += "|";
        out += std::to_string(e.size());
        out += "|";
        out += e;
    }
    return out;
}

// ---------------------------------------------------------------------------

struct SessionBase {
    // Lets Impl hold plain and TLS sessions behind one pointer type.
    virtual ~SessionBase() = default;
    virtual void start() = 0;
    virtual void play(WsStep step) = 0;
    virtual void shut() = 0;
};

// Holds all the server's state. The fields under the mutex are what the test thread reads. The
// rest is touched only by the server thread.
struct FakeDxTradeServer::Impl {
    ServerOptions options;
    std::string error;
    std::uint16_t port = 0;

    // Shared with the test thread, under `mutex`.
    mutable std::recursive_mutex mutex;
    // Notified after every record(), which wakes wait_until. The mutex is recursive because
    // wait_until's predicate calls the public getters, which lock it again while it is already
    // held.
    mutable std::condition_variable_any changed;
    // Keyed by (method, path without query).
    std::map<std::pair<std::string, std::string>, RouteHandler> routes;
    // One script is taken per WebSocket upgrade, in the order added; default_script is used once
    // the queue is empty.
    std::deque<WsScript> scripts;
    WsScript default_script;
    std::vector<RecordedRequest> requests;
    std::vector<RecordedFrame> frames;
    std::vector<SentFrame> sent;
    std::size_t connections = 0;
    std::size_t websockets = 0;
    // websockets counts every accepted upgrade and numbers them from 1; websockets_open drops
    // again as each one closes.
    std::size_t websockets_open = 0;
    std::vector<std::string> server_names;

    // Declared after what sessions touch while they are destroyed with it.
    std::optional<ssl::context> tls;
    // Run by one thread at a time: no wake-ups of other threads per handler.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    // The server thread's own.
    std::map<std::size_t, std::weak_ptr<SessionBase>> open_ws;
    // Weak pointers, so a session lives only as long as its pending handlers; shut_all uses them
    // to reach the live ones.
    std::vector<std::weak_ptr<SessionBase>> sessions;
    // Set by shut_all; the accept handler checks it.
    bool stopping = false;
    std::thread thread;

    // Changes state under the lock, then notifies after releasing it, so woken waiters can take
    // the lock straight away.
    template <class F>
    void record(F&& change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }

    void accept();
    void shut_all();
};

// One client connection. It parses HTTP requests until an upgrade is accepted, and from then on it
// reads WebSocket frames and plays script steps. Every async handler captures shared_from_this, so
// the session lives exactly as long as some handler is pending.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
public:
    template <class... Args>
    Session(FakeDxTradeServer::Impl* server, std::size_t number, Args&&... args)
        : server_(server), number_(number), stream_(std::forward<Args>(args)...),
          timer_(server->io) {}

    // A session freed without shut() still leaves the open-WebSocket count right.
    ~Session() override {
        if (websocket_ != 0 && !closed_) server_->record([&] { --server_->websockets_open; });
    }

    // A plain socket starts reading at once. A TLS stream first completes its handshake, and a
    // failed handshake shuts the session.
    void start() override {
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            read_more();
        } else {
            auto self = this->shared_from_this();
            stream_.async_handshake(ssl::stream_base::server, [self](const error_code& ec) {
                if (ec) return self->shut();
                self->read_more();
            });
        }
    }

    // Ignored after a close, after a Silence step, or before the upgrade. A step arriving while
    // another is in flight waits in steps_, and stepping starts only if idle.
    void play(WsStep step) override {
        if (closed_ || silent_ || websocket_ == 0) return;
        steps_.push_back(std::move(step));
        if (!stepping_) next_step();
    }

    void shut() override {
        // Running shut a second time does nothing, so error paths and stop() may both call it.
        if (closed_) return;
        closed_ = true;
        // Callbacks hold the session; dropping them ends the session once the
        // handlers still queued have run.
        for (auto& pending : out_) pending.second = nullptr;
        steps_.clear();
        error_code ec;
        timer_.cancel();
        // Errors are ignored: the socket may already be gone.
        stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
        stream_.lowest_layer().close(ec);
        // Only upgraded sessions were counted open. Leaving open_ws means send() no longer finds
        // them.
        if (websocket_ != 0) {
            server_->open_ws.erase(websocket_);
            server_->record([&] { --server_->websockets_open; });
        }
    }

private:
    // Reads continue even while a reply is pending or the session is silent, so a client closing
    // its end is seen as an error and shuts the session.
    void read_more() {
        if (closed_) return;
        auto self = this->shared_from_this();
        stream_.async_read_some(asio::buffer(chunk_), [self](const error_code& ec, std::size_t n) {
            if (ec) return self->shut();
            self->in_.append(self->chunk_.data(), n);
            if (self->websocket_ != 0) {
                self->take_frames();
            } else {
                self->take_requests();
            }
            self->read_more();
        });
    }

    // --- HTTP ---------------------------------------------------------------

    void take_requests() {
        // Stops when an upgrade is accepted (later bytes go to take_frames) or a reply is pending.
        // Requests pipelined behind it stay in in_ until the reply's completion calls back here.
        while (!closed_ && websocket_ == 0 && !waiting_answer_ && !in_.empty()) {
            // A new parser for each request. eager lets one put parse the headers and the body
            // together.
            if (!parser_) {
                parser_.emplace();
                parser_->eager(true);
                parser_->header_limit(kMaxHead);
                parser_->body_limit(kMaxFrame);
                raw_.clear();
            }
            error_code ec;
            std::size_t used = 0;
            try {
                // put may take only part of in_; what it took moves from in_ to raw_, so raw_ ends
                // up holding exactly this request's bytes.
                used = parser_->put(asio::buffer(in_), ec);
            } catch (const std::length_error&) {
                // A header field longer than Beast can hold (64 KiB).
                HttpReply too_large{431, {}, "header field too large", Duration{0}, false, true};
                write(http_answer(too_large), [self = this->shared_from_this()] { self->shut(); });
                return;
            }
            raw_.append(in_, 0, used);
            in_.erase(0, used);
            // With no progress, wait for more bytes. With progress, loop, because the parser may
            // take more now that the header is done.
            if (ec == http::error::need_more) {
                if (used == 0) return;
                continue;
            }
            // Any other parse error is answered 400 and the connection closes.
            if (ec) {
                HttpReply bad{400, {}, "bad request", Duration{0}, false, true};
                write(http_answer(bad), [self = this->shared_from_this()] { self->shut(); });
                return;
            }
            if (parser_->is_done()) handle_request();
        }
    }

    // The message is copied out before the parser is reset. It is recorded before routing, so
    // tests see even requests that never get an answer.
    void handle_request() {
        auto& msg = parser_->get();
        RecordedRequest req;
        req.connection = number_;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        // Any version other than 1.0 is recorded as HTTP/1.1.
        req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
        for (const auto& field : msg) {
            req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        req.body = msg.body();
        req.raw = raw_;
        const bool keep_alive = msg.keep_alive();
        parser_.reset();
        server_->record([&] { server_->requests.push_back(req); });

        const auto upgrade = req.header("Upgrade");
        // Only a websocket Upgrade on the configured path is upgraded. Other upgrade requests go
        // to the routes like any request.
        if (upgrade && contains_token(*upgrade, "websocket") && req.path() == server_->options.websocket_path) {
            return upgrade_websocket(req);
        }

        RouteHandler handler;
        {
            std::lock_guard lock(server_->mutex);
            auto it = server_->routes.find({req.method, req.path()});
            if (it != server_->routes.end()) handler = it->second;
        }
        HttpReply reply = handler ? handler(req) : HttpReply{404, {}, "no route", Duration{0}, false, false};
        // A request that asks for no keep-alive gets the connection closed after the reply,
        // whatever the handler said.
        if (!keep_alive) reply.close_after = true;
        answer(std::move(reply));
    }

    // A reply is sent at once, after a delay, or with the body trickled out byte by byte. While
    // one is pending, waiting_answer_ keeps later requests unparsed.
    void answer(HttpReply reply) {
        if (reply.silent) {
            waiting_answer_ = true;  // later requests on this connection wait for ever, as on a stalled server
            return;
        }
        auto send = [self = this->shared_from_this(), reply = std::move(reply)]() mutable {
            const bool close_after = reply.close_after;
            // Once the reply is written, this clears waiting, then either closes or resumes
            // parsing buffered requests.
            auto then = [self, close_after] {
                self->waiting_answer_ = false;
                if (close_after) return self->shut();
                self->take_requests();
            };
            // The head goes out at once with the full Content-Length, then the body one byte per
            // gap.
            if (reply.trickle.count() > 0) {
                self->waiting_answer_ = true;
                self->write(http_head(reply), {});
                return self->trickle(std::move(reply.body), 0, reply.trickle, std::move(then));
            }
            self->waiting_answer_ = false;
            self->write(http_answer(reply), std::move(then));
        };
        // A cancelled wait (shut cancels the timer) drops the reply.
        if (reply.delay.count() > 0) {
            waiting_answer_ = true;
            timer_.expires_after(reply.delay);
            timer_.async_wait([send = std::move(send)](const error_code& ec) mutable {
                if (!ec) send();
            });
        } else {
            send();
        }
    }

    // One byte of `body` every `gap`, then `then`.
    void trickle(std::string body, std::size_t at, Duration gap, std::function<void()> then) {
        // With an empty body, then runs at once.
        if (closed_) return;
        if (at == body.size()) return then();
        // Taken before the handler below takes the body over.
        std::string next = body.substr(at, 1);
        // The next byte is copied out first, because the lambda takes the body over.
        write(std::move(next), [self = this->shared_from_this(), body = std::move(body), at, gap,
                                   then = std::move(then)]() mutable {
            self->timer_.expires_after(gap);
            self->timer_.async_wait([self, body = std::move(body), at, gap, then = std::move(then)](
                                        const error_code& ec) mutable {
                if (!ec) self->trickle(std::move(body), at + 1, gap, std::move(then));
            });
        });
    }

    // Takes the next script under the lock. A script's delay applies only to accept and refuse;
    // silent and drop act at once.
    void upgrade_websocket(const RecordedRequest& req) {
        WsScript script;
        {
            std::lock_guard lock(server_->mutex);
            if (!server_->scripts.empty()) {
                script = std::move(server_->scripts.front());
                server_->scripts.pop_front();
            } else {
                script = server_->default_script;
            }
        }
        if (script.delay.count() > 0 && (script.handshake == WsScript::Handshake::Accept ||
                                         script.handshake == WsScript::Handshake::Refuse)) {
            waiting_answer_ = true;
            timer_.expires_after(script.delay);
            timer_.async_wait([self = this->shared_from_this(), req, script = std::move(script)](
                                  const error_code& ec) mutable {
                if (ec) return;
                script.delay = Duration{0};
                self->waiting_answer_ = false;
                self->answer_upgrade(req, std::move(script));
            });
            return;
        }
        answer_upgrade(req, std::move(script));
    }

    void answer_upgrade(const RecordedRequest& req, WsScript script) {
        std::size_t number = 0;
        switch (script.handshake) {
        // A refusal has the script's status and headers and an empty body, and the connection
        // closes once it is written.
        case WsScript::Handshake::Refuse: {
            HttpReply no{script.refuse_status, script.refuse_headers, {}, Duration{0}, false, true};
            write(http_answer(no), [self = this->shared_from_this()] { self->shut(); });
            return;
        }
        case WsScript::Handshake::Silent:
            waiting_answer_ = true;  // keep reading, so a client that gives up is noticed
            return;
        case WsScript::Handshake::DropTcp:
            return shut();
        case WsScript::Handshake::Accept:
            break;
        }
        // Numbered under the lock. The first number is 1, so websocket_ == 0 keeps meaning "not
        // upgraded".
        server_->record([&] {
            number = ++server_->websockets;
            ++server_->websockets_open;
        });
        websocket_ = number;
        server_->open_ws[number] = this->shared_from_this();
        // A request without a key is answered with the accept value computed from an empty key.
        const std::string key = req.header("Sec-WebSocket-Key").value_or("");
        // The 101 goes into out_ before any step, so each script frame follows it on the wire.
        write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " + websocket_accept(key) + "\r\n\r\n",
              {});
        for (auto& step : script.steps) steps_.push_back(std::move(step));
        take_frames();  // bytes that came with the upgrade request
        next_step();
    }

    // --- WebSocket ------------------------------------------------------------

    void take_frames() {
        // Needs 2 bytes to begin. A length byte of 126 adds 2 bytes of length and 127 adds 8, and
        // a mask adds 4. A masked 5-byte text frame is 2 + 4 + 5 = 11 bytes.
        while (!closed_ && in_.size() >= 2) {
            const auto b0 = static_cast<std::uint8_t>(in_[0]);
            const auto b1 = static_cast<std::uint8_t>(in_[1]);
            std::size_t header = 2;
            std::uint64_t len = b1 & 0x7F;
            if (len == 126) {
                if (in_.size() < 4) return;
                len = (std::uint64_t{static_cast<std::uint8_t>(in_[2])} << 8) | static_cast<std::uint8_t>(in_[3]);
                header = 4;
            } else if (len == 127) {
                if (in_.size() < 10) return;
                len = 0;
                for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(in_[2 + i]);
                header = 10;
            }
            const bool masked = (b1 & 0x80) != 0;
            if (masked) header += 4;
            // An oversized frame shuts the session before the rest of it is buffered.
            if (len > kMaxFrame) return shut();
            // An incomplete frame stays in in_ until more bytes arrive.
            if (in_.size() < header + len) return;
            RecordedFrame frame;
            frame.connection = number_;
            frame.websocket = websocket_;
            frame.fin = (b0 & 0x80) != 0;
            frame.opcode = static_cast<Opcode>(b0 & 0x0F);
            frame.masked = masked;
            frame.raw = in_.substr(0, header + len);
            frame.payload = in_.substr(header, len);
            if (masked) {
                for (std::size_t i = 0; i < frame.payload.size(); ++i) {
                    // Unmasks by XOR with the 4 key bytes that come just before the payload,
                    // cycling i % 4.
                    frame.payload[i] = static_cast<char>(frame.payload[i] ^ in_[header - 4 + (i % 4)]);
                }
            }
            in_.erase(0, header + len);
            const Opcode op = frame.opcode;
            // Copied before frame is moved into the record.
            const std::string payload = frame.payload;
            server_->record([&] { server_->frames.push_back(std::move(frame)); });
            // Once silent, frames are still recorded but nothing is answered.
            if (silent_) continue;
            if (op == Opcode::Ping) {
                write(frame_bytes(Opcode::Pong, payload), {});
            } else if (op == Opcode::Close) {
                // If the server sent its close first, the client's close completes the handshake.
                // Otherwise the first 2 bytes (the code) are echoed and the session shuts after
                // the write.
                if (close_sent_) return shut();
                close_sent_ = true;
                // Echo the status code, as a server completing the closing handshake does.
                write(frame_bytes(Opcode::Close, payload.substr(0, std::min<std::size_t>(payload.size(), 2))),
                      [self = this->shared_from_this()] { self->shut(); });
                return;
            }
        }
    }

    // Steps run one at a time. stepping_ stays true while one is pending, so play() does not start
    // a second chain.
    void next_step() {
        if (closed_ || steps_.empty()) {
            stepping_ = false;
            return;
        }
        stepping_ = true;
        WsStep step = std::move(steps_.front());
        steps_.pop_front();
        // A cancelled wait, as from shut, drops the step.
        if (step.delay.count() > 0) {
            timer_.expires_after(step.delay);
            timer_.async_wait([self = this->shared_from_this(), step = std::move(step)](const error_code& ec) mutable {
                if (ec) return;
                step.delay = Duration{0};
                self->perform(std::move(step));
            });
            return;
        }
        perform(std::move(step));
    }

    void perform(WsStep step) {
        if (closed_) return;
        // Every performed step goes into sent before it is written, including DropTcp and Silence.
        server_->record([&] { server_->sent.push_back({websocket_, step.kind, step.payload}); });
        // The next step starts only once this write completes, so a step's delay counts from when
        // the one before it finished writing.
        auto then = [self = this->shared_from_this()] { self->next_step(); };
        switch (step.kind) {
        case WsStep::Kind::Text: return write(frame_bytes(Opcode::Text, step.payload), then);
        case WsStep::Kind::Binary: return write(frame_bytes(Opcode::Binary, step.payload), then);
        case WsStep::Kind::Ping: return write(frame_bytes(Opcode::Ping, step.payload), then);
        case WsStep::Kind::Pong: return write(frame_bytes(Opcode::Pong, step.payload), then);
        case WsStep::Kind::Raw: return write(step.payload, then);
        case WsStep::Kind::Close:
            // Marks the close as sent, so the client's answering close shuts the session.
            close_sent_ = true;
            return write(frame_bytes(Opcode::Close, close_payload(step.code)), then);
        case WsStep::Kind::DropTcp:
            shut();
            return;
        case WsStep::Kind::Burst:
            return burst(frame_bytes(Opcode::Text, step.payload), step.count);
        // Ends the script: queued steps are dropped, and write() refuses everything from here on.
        case WsStep::Kind::Silence:
            silent_ = true;
            steps_.clear();
            stepping_ = false;
            return;
        }
    }

    // Writes the frame count times, in batches of at most kBurstBatch. A count of 1200 gives
    // writes of 512, 512 and 176 frames, then the next step.
    void burst(std::string frame, std::size_t left) {
        if (left == 0) return next_step();
        const std::size_t n = std::min(left, kBurstBatch);
        std::string batch;
        batch.reserve(frame.size() * n);
        for (std::size_t i = 0; i < n; ++i) batch += frame;
        write(std::move(batch), [self = this->shared_from_this(), frame = std::move(frame), rest = left - n]() mutable {
            self->burst(std::move(frame), rest);
        });
    }

    // Writes go out one at a time and in order; `done` runs once written.
    void write(std::string bytes, std::function<void()> done) {
        // Dropped when closed or silent, and then done never runs.
        if (closed_ || silent_) return;
        out_.emplace_back(std::move(bytes), std::move(done));
        // Only one async_write may be pending on a stream. If the queue already had an entry, the
        // write in flight starts this one when it completes.
        if (out_.size() == 1) write_front();
    }

    void write_front() {
        auto self = this->shared_from_this();
        // The buffer points into out_'s front string. A deque keeps references to its elements
        // while others are pushed at the back, so the bytes stay put until completion.
        asio::async_write(stream_, asio::buffer(out_.front().first), [self](const error_code& ec, std::size_t) {
            // On an error or a closed session, queued writes and their callbacks are dropped.
            if (ec || self->closed_) {
                self->out_.clear();
                return self->shut();
            }
            // The next write starts before done runs, so anything done queues goes after the queue
            // that is already waiting.
            auto done = std::move(self->out_.front().second);
            self->out_.pop_front();
            if (!self->out_.empty()) self->write_front();
            if (done) done();
        });
    }

    FakeDxTradeServer::Impl* server_;
    std::size_t number_;
    Stream stream_;
    asio::steady_timer timer_;
    // Each read takes up to 16 KiB.
    std::array<char, 16384> chunk_{};
    std::string in_;
    std::string raw_;
    // Set only while a request is being parsed.
    std::optional<http::request_parser<http::string_body>> parser_;
    // Bytes to write, each with the callback to run once they are written.
    std::deque<std::pair<std::string, std::function<void()>>> out_;
    std::deque<WsStep> steps_;
    // 0 until an upgrade is accepted, then the server-wide WebSocket number.
    std::size_t websocket_ = 0;
    bool closed_ = false;
    bool close_sent_ = false;
    bool stepping_ = false;
    // True while a reply is delayed, trickling, silent or pending an upgrade script; take_requests
    // parses nothing while it is set.
    bool waiting_answer_ = false;
    bool silent_ = false;
};

// Each accepted connection gets the next connection number. no_delay makes small frames go out at
// once. A TLS or plain session is chosen by whether a context was built. The accept then re-arms
// for the next client.
void FakeDxTradeServer::Impl::accept() {
    acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
        // A connection that completed just before stop() must not start a
        // session nobody will shut.
        if (ec || stopping) return;
        std::size_t number = 0;
        record([&] { number = ++connections; });
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::shared_ptr<SessionBase> session;
        if (tls) {
            session = std::make_shared<Session<ssl::stream<tcp::socket>>>(this, number, std::move(socket), *tls);
        } else {
            session = std::make_shared<Session<tcp::socket>>(this, number, std::move(socket));
        }
        // Expired entries are pruned here, so the list grows only with sessions still alive.
        std::erase_if(sessions, [](const auto& w) { return w.expired(); });
        sessions.push_back(session);
        session->start();
        accept();
    });
}

// Runs on the server thread, posted by stop(). Closing the acceptor ends the pending accept with
// an error, so it is not re-armed.
void FakeDxTradeServer::Impl::shut_all() {
    stopping = true;
    error_code ec;
    acceptor.close(ec);
    for (auto& w : sessions) {
        if (auto s = w.lock()) s->shut();
    }
    sessions.clear();
}

// Setup failures are stored in error, and no thread starts: ok() is false and stop() returns at
// once. Port 0 in the options takes a free port, which is read back after listen.
FakeDxTradeServer::FakeDxTradeServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    try {
        if (impl_->options.tls) {
            impl_->tls.emplace(ssl::context::tls_server);
            const auto& id = *impl_->options.tls;
            impl_->tls->use_certificate_chain(asio::buffer(id.certificate_pem));
            impl_->tls->use_private_key(asio::buffer(id.private_key_pem), ssl::context::pem);
            // The callback runs during each TLS handshake on the server thread, recording the
            // requested host name, or "" when the client sends none.
            SSL_CTX_set_tlsext_servername_arg(impl_->tls->native_handle(), impl_.get());
            SSL_CTX_set_tlsext_servername_callback(
                impl_->tls->native_handle(), +[](SSL* ssl, int*, void* arg) -> int {
                    auto* impl = static_cast<Impl*>(arg);
                    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                    impl->record([&] { impl->server_names.emplace_back(name ? name : ""); });
                    return SSL_TLSEXT_ERR_OK;
                });
        }
        const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), impl_->options.port);
        impl_->acceptor.open(where.protocol());
        impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
        impl_->acceptor.bind(where);
        impl_->acceptor.listen();
        impl_->port = impl_->acceptor.local_endpoint().port();
    } catch (const std::exception& e) {
        impl_->error = e.what();
        return;
    }
    impl_->accept();
    // One thread runs every handler, so Session and the server-thread fields need no lock.
    impl_->thread = std::thread([impl = impl_.get()] {
        try {
            impl->io.run();
        } catch (const std::exception& e) {
            // An exception escaping a handler ends the run; its text becomes error(), which makes
            // ok() false.
            impl->record([&] { impl->error = e.what(); });
        }
    });
}

FakeDxTradeServer::~FakeDxTradeServer() { stop(); }

bool FakeDxTradeServer::ok() const { return impl_->error.empty() && impl_->port != 0; }
const std::string& FakeDxTradeServer::error() const { return impl_->error; }
std::uint16_t FakeDxTradeServer::port() const { return impl_->port; }

// Uses https only when TLS options were given.
std::string FakeDxTradeServer::base_url() const {
    return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeDxTradeServer::stop() {
    // Returns at once after a failed start or a stop that has already joined, so the destructor
    // may call it again.
    if (!impl_->thread.joinable()) return;
    // No io.stop(): the handlers cancelled by shut_all() each hold their
    // session (and TLS streams wait on their own timers for the cancelled
    // read), so the thread drains them all and run() ends once every session
    // is freed. Stopping instead left them queued, and sessions were lost.
    asio::post(impl_->io, [impl = impl_.get()] { impl->shut_all(); });
    impl_->thread.join();
}

// Replaces any handler for the same method and path, and takes effect for requests handled
// afterwards.
void FakeDxTradeServer::route(std::string method, std::string path, RouteHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeDxTradeServer::add_ws_script(WsScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts.push_back(std::move(script));
}

void FakeDxTradeServer::set_default_ws_script(WsScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->default_script = std::move(script);
}

// Runs on the server thread. Numbers that are unknown or already closed are ignored.
void FakeDxTradeServer::send(std::size_t websocket, WsStep step) {
    asio::post(impl_->io, [impl = impl_.get(), websocket, step = std::move(step)]() mutable {
        auto it = impl->open_ws.find(websocket);
        if (it == impl->open_ws.end()) return;
        if (auto s = it->second.lock()) s->play(std::move(step));
    });
}

void FakeDxTradeServer::send_to_all(WsStep step) {
    asio::post(impl_->io, [impl = impl_.get(), step = std::move(step)] {
        // A step may close its socket, which leaves open_ws.
        std::vector<std::shared_ptr<SessionBase>> open;
        for (auto& [number, w] : impl->open_ws) {
            if (auto s = w.lock()) open.push_back(std::move(s));
        }
        for (auto& s : open) s->play(step);
    });
}

// Each getter returns a copy taken under the lock.
std::vector<RecordedRequest> FakeDxTradeServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::vector<RecordedFrame> FakeDxTradeServer::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

std::vector<SentFrame> FakeDxTradeServer::sent() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sent;
}

std::size_t FakeDxTradeServer::connections_accepted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

std::size_t FakeDxTradeServer::websockets_accepted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->websockets;
}

std::size_t FakeDxTradeServer::websockets_open() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->websockets_open;
}

std::vector<std::string> FakeDxTradeServer::tls_server_names() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->server_names;
}

bool FakeDxTradeServer::wait_until(const std::function<bool(const FakeDxTradeServer&)>& done,
                                   Duration timeout) const {
    // The predicate is checked at once, then again on each notify from record(). At the timeout,
    // the result is the predicate's value at that moment.
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return done(*this); });
}

}  // namespace fake_dxtrade
