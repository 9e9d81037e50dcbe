#pragma once

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace halvoran {

// A failed HTTP exchange, described without tying the core to one HTTP library.
struct HttpFailure {
    // Set when the server answered with status 400 or above.
    std::optional<int> status;
    // The URL that answered, after redirects.
    std::string url;
    // The response body; absent when it could not be read.
    std::optional<std::string> body;
    // The HTTP client's own message, used when there is no status.
    std::string client_text;
};

class CoreError {
public:
    struct Config { std::string text; };
    struct Login { std::string text; };
    struct Http { std::string text; };
    struct WebSocket { std::string text; };
    struct Json { std::string message; };
    struct Io { std::string message; std::error_code code; };
    struct LiveAccountGuard {
        std::string account_id;
        std::optional<bool> paper_money;
    };
    using Variant = std::variant<Config, Login, Http, WebSocket, Json, Io, LiveAccountGuard>;

    CoreError(Config v) : v_(std::move(v)) {}
    CoreError(Login v) : v_(std::move(v)) {}
    CoreError(Http v) : v_(std::move(v)) {}
    CoreError(WebSocket v) : v_(std::move(v)) {}
    CoreError(Json v) : v_(std::move(v)) {}
    CoreError(Io v) : v_(std::move(v)) {}
    CoreError(LiveAccountGuard v) : v_(std::move(v)) {}

    static CoreError config(std::string text) { return Config{std::move(text)}; }
    static CoreError login(std::string text) { return Login{std::move(text)}; }
    static CoreError http(std::string text) { return Http{std::move(text)}; }
    static CoreError websocket(std::string text) { return WebSocket{std::move(text)}; }
    static CoreError live_account_guard(std::string account_id, std::optional<bool> paper_money) {
        return LiveAccountGuard{std::move(account_id), paper_money};
    }

    // Conversions from the errors of the libraries underneath.
    static CoreError from_io(const std::error_code& code);
    static CoreError from_io_message(std::string message);
    static CoreError from_json(const std::exception& e);
    static CoreError from_websocket(const std::exception& e);
    static CoreError from_http_error(HttpFailure failure);

    // The display text; the only textual form of a CoreError.
    std::string message() const;

    const Variant& variant() const { return v_; }
    template <class T> bool is() const { return std::holds_alternative<T>(v_); }
    template <class T> const T* get_if() const { return std::get_if<T>(&v_); }

private:
    Variant v_;
};

// A value or a CoreError (std::expected is not in C++20).
template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(CoreError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const CoreError& error() const { return std::get<1>(v_); }
    CoreError&& take_error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, CoreError> v_;
};

template <>
class Result<void> {
public:
    Result() = default;
    Result(CoreError error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const CoreError& error() const { return *e_; }
    CoreError&& take_error() && { return std::move(*e_); }

private:
    std::optional<CoreError> e_;
};

}  // namespace halvoran
