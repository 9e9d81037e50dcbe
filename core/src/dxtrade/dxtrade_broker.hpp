#pragma once

// The dxTrade broker behind the Broker handle: every REST operation of a
// connection, over the connection's one HTTP agent.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "halvoran/broker.hpp"
#include "dxtrade/http_agent.hpp"
#include "dxtrade/rest_support.hpp"

namespace halvoran::dxtrade {

struct DxTradeBrokerFields {
    std::shared_ptr<const HttpAgent> agent;
    std::string base_url;  // without a trailing "/"
    std::string csrf_token;
    std::string tracking_id;
    CookieJar cookies;
    std::optional<std::string> current_account;
    std::optional<std::string> order_route;
    bool allow_live = false;
};

// The account-switch request. Only a missing answer fails it. An error status
// takes the answer's cookies all the same, writes the "[auth]" line and, when
// `refused` is given, puts the CoreError of that answer there.
Result<void> switch_account_request(const HttpAgent& agent, std::string_view base_url,
                                    std::string_view csrf_token, std::string_view account_id,
                                    CookieJar& jar, std::optional<CoreError>* refused = nullptr,
                                    const Interrupt& interrupt = {});

// The symbol-search answer read straight from its text.
Result<std::vector<SymbolSuggestion>> suggestions_from_text(std::string_view text);

class DxTradeBroker final : public Broker {
public:
    explicit DxTradeBroker(DxTradeBrokerFields fields);

    Result<std::string> place_order(std::string_view symbol, std::string_view side,
                                    std::string_view order_type, double quantity,
                                    std::optional<double> limit_price, std::optional<double> stop_price,
                                    std::string_view time_in_force,
                                    std::optional<std::string_view> position_effect,
                                    std::optional<std::string_view> instrument_id) const override;
    Result<std::string> cancel_order(std::string_view account_id, std::string_view order_id) const override;
    Result<std::string> close_position(std::string_view position_code, std::string_view symbol) const override;
    Result<std::vector<SymbolSuggestion>> search_symbols(std::string_view query) const override;
    Result<Instrument> instrument_details(std::string_view symbol) const override;
    Result<void> switch_account(std::string_view account_id) const override;
    Result<void> subscribe_quotes(const std::vector<std::string_view>& symbols) const override;
    // Positions and orders come only on the stream: no list to give.
    Result<std::optional<std::vector<Position>>> refresh_positions() const override;
    Result<std::optional<std::vector<Order>>> refresh_orders() const override;
    std::string_view name() const noexcept override { return "dxtrade"; }
    Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) const override;
    Result<void> short_locate_issue(std::string_view symbol, std::int64_t quantity) const override;
    Result<void> short_locate_accept(std::string_view short_locate_order_id) const override;
    Result<void> short_locate_decline(std::string_view locate_id) const override;
    void shutdown() const noexcept override {}

    std::optional<std::string> current_account() const;
    const std::optional<std::string>& order_route() const { return order_route_; }
    const std::string& tracking_id() const { return tracking_id_; }
    const std::string& csrf_token() const { return csrf_token_; }
    bool allow_live() const { return allow_live_; }
    CookieJar cookies() const;

private:
    HttpHeaders headers() const;
    HttpOutcome send(HttpMethod method, std::string url, HttpHeaders headers,
                     std::optional<std::string> body) const;
    Result<void> short_locate_post(std::string_view what, std::string url) const;

    std::shared_ptr<const HttpAgent> agent_;
    std::string base_url_;
    std::string csrf_token_;
    std::string tracking_id_;
    mutable std::mutex cookies_mutex_;
    mutable CookieJar cookies_;
    mutable std::mutex account_mutex_;
    mutable std::optional<std::string> current_account_;
    std::optional<std::string> order_route_;
    bool allow_live_;
};

}  // namespace halvoran::dxtrade
