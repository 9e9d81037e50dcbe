#pragma once

// The HTTP client of a dxTrade connection: one agent per connection, shared by
// the connection worker and the main thread. No curl header here.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/interrupt.hpp"
#include "halvoran/error.hpp"

namespace halvoran::dxtrade {

struct HttpHeader {
    std::string name;
    std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

enum class HttpMethod { Get, Post, Put, Delete };

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    // Sent in this order; an empty value is sent as an empty header.
    HttpHeaders headers;
    // Absent: no body at all (not even Content-Length for GET and DELETE).
    std::optional<std::string> body;
};

struct HttpResponse {
    int status = 0;
    // The URL that answered, after redirects.
    std::string url;
    // The URL first asked, when a redirect was followed.
    std::optional<std::string> redirected_from;
    // The final answer's headers, in order.
    HttpHeaders headers;
    // The headers of the redirect answers on the way, in order: their
    // cookies count like a browser's would.
    HttpHeaders redirect_headers;
    std::string body;
    // Set when the body could not be read whole (connection lost, over the
    // size cap): the status is known, the body is not.
    std::optional<std::string> body_error;
};

// What one request came to: an answer of any status, or none at all.
class HttpOutcome {
public:
    static HttpOutcome no_answer(std::string client_text);
    static HttpOutcome answered(HttpResponse response);

    bool has_answer() const { return response_.has_value(); }
    // An answer with a status below 400.
    bool ok() const { return response_ && response_->status < 400; }
    const HttpResponse& response() const { return *response_; }
    HttpResponse& response() { return *response_; }

    // The failure as CoreError::from_http_error makes it: "HTTP {} from {}: {}"
    // for an error status, the client's text otherwise. Only for !ok().
    CoreError error() const;
    // The client's own description: "{url}: status code {status}", with
    // " (redirected from {url})" after redirects; the transport text otherwise.
    std::string description() const;
    // The body of an answer, or CoreError::Io when it could not be read.
    Result<std::string> body_text() const;

private:
    std::optional<HttpResponse> response_;
    std::string client_text_;
};

inline constexpr std::chrono::minutes kTransferTimeout{2};

struct HttpAgentOptions {
    // Redirects are followed only within this URL's scheme, host and port.
    std::string origin;
    std::string user_agent;
    std::chrono::seconds connect_timeout{30};
    // A transfer slower than one byte per second for this long is abandoned,
    // so a stalled server cannot freeze the caller for ever.
    std::chrono::seconds stall_timeout{60};
    // A request (its redirects included) that has not finished after this
    // long is abandoned, however slowly the answer still trickles in.
    std::chrono::milliseconds transfer_timeout{kTransferTimeout};
    // Extra trust anchors for tests (a PEM file); never set by the program.
    std::optional<std::string> ca_file;
};

inline constexpr int kMaxRedirects = 5;
inline constexpr std::size_t kMaxBodyBytes = 10u * 1024u * 1024u;
// libcurl's own limit on one line of an answer's head.
inline constexpr std::size_t kMaxHeaderLineBytes = 100u * 1024u;

// Thread-safe: requests from several threads are sent one after another on
// the agent's kept-alive connections.
class HttpAgent {
public:
    explicit HttpAgent(HttpAgentOptions options);
    ~HttpAgent();
    HttpAgent(const HttpAgent&) = delete;
    HttpAgent& operator=(const HttpAgent&) = delete;

    // Never throws. Header values holding control characters fail the request
    // before anything is sent, naming the header but not its value. The
    // interrupt cuts the transfer at once when its stop is asked for, and
    // at its deadline.
    HttpOutcome send(const HttpRequest& request, const Interrupt& interrupt = {}) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Fails when a header value holds CR, LF, NUL or any other control character;
// the text names the header, never the value.
Result<void> check_header_values(const HttpHeaders& headers);

// The scheme, host and port of an absolute http or https URL, lower case, the
// port spelled out; none for anything else.
std::optional<std::string> url_origin(std::string_view url);

// A base URL the connection may use: http or https, no user information, no
// query and no fragment.
Result<void> check_base_url(std::string_view url);

// The roots libcurl verifies servers against (its bundle file and folder;
// empty when it has none).
struct TrustStore {
    std::string ca_file;
    std::string ca_path;
};
const TrustStore& curl_trust_store();

// Where both halves of a connection, REST and the WebSocket, take their
// roots from, so they never disagree on a server: libcurl's by default.
// Replaceable (nullptr restores libcurl's), so a test root reaches both the
// way the real roots do; returns the previous source. Safe from any thread.
using TrustStoreSource = TrustStore (*)();
TrustStoreSource set_trust_store_source(TrustStoreSource source) noexcept;
TrustStore connection_trust_store();

}  // namespace halvoran::dxtrade
