/*
 * Serves canned HTTP replies on a loopback port for tests and records each request it reads. The
 * constructor binds an ephemeral port and starts an acceptor thread, which gives each connection
 * its own thread running serve. serve parses requests one after another on that connection, stores
 * each one under the mutex, asks the handler for a RawReply, and writes, delays, holds or closes
 * as the reply says. stop writes one byte to a wake pipe that every poll also watches, then joins
 * the acceptor before the connection threads and closes the descriptors only after all threads
 * have ended.
 */
#include "http_responder.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvoran::testing {

namespace {

// ASCII case-insensitive, as header names need; texts of different length never match.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; both an
        // error and a zero return end the loop with false.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// The first header with a matching name wins when a name repeats.
std::optional<std::string> RawRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

std::vector<std::string> RawRequest::header_names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
}

// The reason phrase is always "X" and Content-Length comes from the body: http_reply(200, "ok",
// {}) gives "HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\nok".
std::string http_reply(int status, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

struct HttpResponder::Impl {
    Handler handler;
    int listen_fd = -1;
    // Nothing ever reads the pipe, so after stop writes its byte, wake[0] stays readable and wakes
    // every poll at once.
    int wake[2] = {-1, -1};
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<RawRequest> requests;
    std::vector<int> clients;
    std::vector<std::thread> threads;
    std::size_t connections = 0;
    std::thread acceptor;

    // Waits for data or the stop signal; false on stop.
    bool wait_readable(int fd, int timeout_ms = -1) const {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        const int r = ::poll(fds, 2, timeout_ms);
        // False both on stop and on a poll error or timeout; when data and stop arrive together,
        // stop wins.
        return r > 0 && (fds[1].revents & POLLIN) == 0;
    }

    // Serves requests one after another on one connection; bytes past one request stay in buffer
    // for the next.
    void serve(int fd, std::size_t number) {
        std::string buffer;
        for (;;) {
            std::size_t head_end;
            while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (!wait_readable(fd)) return;
                char chunk[4096];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return;
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            RawRequest request;
            request.connection = number;
            const std::string head = buffer.substr(0, head_end);
            // The request line splits at its first two spaces: "GET /a HTTP/1.1" gives method
            // "GET" and target "/a".
            std::size_t line_end = head.find("\r\n");
            const std::string first = head.substr(0, line_end);
            const auto sp1 = first.find(' ');
            const auto sp2 = first.find(' ', sp1 + 1);
            request.method = first.substr(0, sp1);
            request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
            // Each header line is split at its first colon; lines without one are skipped, and
            // only the value loses its leading spaces.
            while (line_end != std::string::npos && line_end < head.size()) {
                const std::size_t start = line_end + 2;
                line_end = head.find("\r\n", start);
                const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos
                                                                                           : line_end - start);
                const auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                request.headers.emplace_back(line.substr(0, colon), value);
            }
            std::size_t length = 0;
            // Without Content-Length the body is empty.
            if (auto cl = request.header("Content-Length")) length = std::stoul(*cl);
            buffer.erase(0, head_end + 4);
            while (buffer.size() < length) {
                if (!wait_readable(fd)) return;
                char chunk[4096];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return;
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            request.body = buffer.substr(0, length);
            buffer.erase(0, length);
            {
                std::lock_guard lock(mutex);
                requests.push_back(request);
            }
            const RawReply reply = handler(request);
            if (reply.delay.count() > 0) {
                pollfd p{wake[0], POLLIN, 0};
                // A nonzero result (stop or a poll error) drops the connection without a reply.
                if (::poll(&p, 1, static_cast<int>(reply.delay.count())) != 0) return;
            }
            if (!write_all(fd, reply.bytes)) return;
            // A hanging reply keeps the connection open, unread, until stop.
            if (reply.hang) {
                pollfd p{wake[0], POLLIN, 0};
                ::poll(&p, 1, -1);
                return;
            }
            if (reply.close) return;
        }
    }

    void accept_loop() {
        for (;;) {
            if (!wait_readable(listen_fd)) return;
            const int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard lock(mutex);
            clients.push_back(fd);
            const std::size_t number = ++connections;
            // The thread only shuts the socket down; the descriptor itself is closed in stop,
            // after the thread has been joined.
            threads.emplace_back([this, fd, number] {
                serve(fd, number);
                ::shutdown(fd, SHUT_RDWR);
            });
        }
    }
};

// Each failure below returns early, leaving no acceptor and port 0; a port of 0 asks for any free
// one, read back by getsockname.
HttpResponder::HttpResponder(Handler handler) : impl_(std::make_shared<Impl>()) {
    impl_->handler = std::move(handler);
    if (::pipe(impl_->wake) != 0) return;
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    if (::listen(impl_->listen_fd, 16) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    impl_->port = ntohs(addr.sin_port);
    // The thread holds the raw Impl pointer; stop joins it before impl_ can go away.
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

HttpResponder::~HttpResponder() { stop(); }

void HttpResponder::stop() {
    // exchange lets only the first call run, so the destructor after an explicit stop does
    // nothing.
    if (impl_->stopping.exchange(true)) return;
    if (impl_->wake[1] >= 0) {
        const char byte = 'x';
        [[maybe_unused]] const auto n = ::write(impl_->wake[1], &byte, 1);
    }
    // The acceptor is joined first, so no thread can be added once the list is swapped out.
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        threads.swap(impl_->threads);
    }
    for (auto& t : threads) t.join();
    // Client descriptors are closed only after every serving thread has ended.
    for (const int fd : impl_->clients) ::close(fd);
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
}

std::uint16_t HttpResponder::port() const { return impl_->port; }

std::string HttpResponder::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<RawRequest> HttpResponder::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t HttpResponder::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

}  // namespace halvoran::testing
