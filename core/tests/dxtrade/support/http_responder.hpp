#pragma once

// A tiny HTTP/1.1 responder on 127.0.0.1 with an ephemeral port, for tests
// that need exact control of the answer bytes: truncated bodies, stalls,
// gzip, redirects, several Set-Cookie headers. Keep-alive is honoured.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvoran::testing {

struct RawRequest {
    std::size_t connection = 0;  // 1 for the first connection accepted
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;

    // The first header of that name, any letter case.
    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> header_names() const;
};

struct RawReply {
    std::string bytes;                  // written as they are
    std::chrono::milliseconds delay{0};  // before writing
    bool close = false;                 // close the connection after writing
    bool hang = false;                  // write `bytes`, then never more, never close
};

// "HTTP/1.1 {status} X", the headers, Content-Length, then the body.
std::string http_reply(int status, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& headers = {});

class HttpResponder {
public:
    using Handler = std::function<RawReply(const RawRequest&)>;
    explicit HttpResponder(Handler handler);
    ~HttpResponder();
    HttpResponder(const HttpResponder&) = delete;
    HttpResponder& operator=(const HttpResponder&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;  // "http://127.0.0.1:{port}"
    std::vector<RawRequest> requests() const;
    std::size_t connections() const;
    void stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace halvoran::testing
