/*
 * Fetches one-off snapshots from TWS: positions, open orders and account-summary metrics. Each
 * fetch sets one deadline at its start and gives every next() only the time left via left_until,
 * so the whole fetch is held to roughly bound. Positions and open orders end at their end marker.
 * A cut stream or an error gives a logged config error, and nothing partial is returned. Metrics
 * instead keep whatever rows arrived before a cut.
 */
#include "fetch.hpp"

#include <system_error>
#include <unordered_map>
#include <utility>

#include "halvoran/text.hpp"
#include "lines.hpp"
#include "mapping.hpp"

namespace halvoran::ibkr {

namespace {

using Clock = std::chrono::steady_clock;

CoreError fetch_failure(std::string_view what, const std::string& reason) {
    // The reason is escaped for the log line but kept raw in the error text.
    emit_line("[ibkr] failed to fetch " + std::string(what) + ": " + escape_controls(reason));
    return CoreError::config("Failed to fetch " + std::string(what) + ": " + reason);
}

// Why a reply stream stopped short of its end marker.
std::string cut_reason(const Result<std::optional<tws::Message>>& next, std::string_view end_marker) {
    // A read error gives the client's text. A clean end without the end marker gives a fixed
    // sentence naming the missing marker.
    if (!next) return tws::client_error_text(next.error());
    return "the connection ended before " + std::string(end_marker);
}

}  // namespace

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped at zero, so a passed deadline gives 0 ms rather than a negative wait.
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

Result<std::vector<Position>> fetch_positions(tws::Client& client, std::string_view account_id,
                                              std::chrono::milliseconds bound, const std::function<void()>& asked,
                                              bool* unanswered) {
    const auto note = [&](const CoreError& error) {
        // *unanswered is written only when a request or read fails, and then records whether the
        // bound was hit. A stream that ends cleanly leaves it as the caller set it.
        if (unanswered) *unanswered = tws::is_bound_hit(error);
    };
    const auto deadline = Clock::now() + bound;
    Result<tws::Reader> reader = client.request_positions(bound);
    if (!reader) {
        note(reader.error());
        return fetch_failure("positions", tws::client_error_text(reader.error()));
    }
    // Called once the request has gone out, before any reply is read.
    if (asked) asked();
    std::vector<Position> positions;
    while (true) {
        Result<std::optional<tws::Message>> next = reader.value().next(left_until(deadline));
        if (!next) note(next.error());
        if (!next || !next.value()) return fetch_failure("positions", cut_reason(next, "the end of the positions"));
        tws::Message& m = *next.value();
        if (const auto* row = std::get_if<tws::PositionRow>(&m)) {
            // Rows are filtered by keeps_position against the account id. Rows that are kept are
            // mapped immediately.
            if (keeps_position(*row, account_id)) positions.push_back(position_from_ibkr(*row));
        } else if (std::holds_alternative<tws::PositionEnd>(m)) {
            // Releasing the reader sends the one CANCEL_POSITIONS.
            return positions;
        } else {
            // Any other message fails the whole fetch, unlike open orders, where other messages
            // pass by.
            return fetch_failure("positions", "an unexpected reply to the positions request");
        }
    }
}

Result<std::vector<Order>> fetch_open_orders(tws::Client& client, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    Result<tws::Reader> reader = client.request_open_orders(bound);
    if (!reader) return fetch_failure("open orders", tws::client_error_text(reader.error()));
    std::vector<Order> orders;
    // Statuses are keyed by order id. An order gets a status only if it arrived before its
    // OpenOrder; a later status does not touch an order already pushed.
    std::unordered_map<int, tws::OrderStatus> statuses;
    while (true) {
        Result<std::optional<tws::Message>> next = reader.value().next(left_until(deadline));
        if (!next || !next.value()) {
            return fetch_failure("open orders", cut_reason(next, "the end of the open orders"));
        }
        tws::Message& m = *next.value();
        if (const auto* open = std::get_if<tws::OpenOrder>(&m)) {
            const auto it = statuses.find(open->order_id);
            orders.push_back(order_from_ibkr(*open, it == statuses.end() ? nullptr : &it->second));
        } else if (auto* status = std::get_if<tws::OrderStatus>(&m)) {
            const int id = status->order_id;
            // A later status for the same id replaces the earlier one.
            statuses.insert_or_assign(id, std::move(*status));
        } else if (std::holds_alternative<tws::OpenOrderEnd>(m)) {
            return orders;
        }
        // Errors, notices, executions and commissions of orders pass by.
    }
}

std::optional<AccountMetrics> fetch_account_metrics(tws::Client& client, std::string_view account_id,
                                                    std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    // The request asks for the "All" group, with the tags from account_summary_tag_text.
    Result<tws::Reader> reader = client.request_account_summary("All", account_summary_tag_text());
    // A request that cannot be made gives no metrics rather than an error.
    if (!reader) return std::nullopt;
    AccountSummaryTable table{std::string(account_id)};
    while (true) {
        Result<std::optional<tws::Message>> next = reader.value().next(left_until(deadline));
        // Cut short, the rows read so far count; the release sends the cancel.
        if (!next || !next.value()) break;
        const tws::Message& m = *next.value();
        if (const auto* row = std::get_if<tws::AccountSummaryRow>(&m)) {
            table.add_row(row->account, row->tag, row->value, row->currency);
        } else if (std::holds_alternative<tws::AccountSummaryEnd>(m)) {
            // After the end marker, the subscription is cancelled explicitly before leaving.
            reader.value().cancel();
            break;
        }
    }
    // The metrics come from whatever rows were added, whether the stream ended fully or was cut.
    return table.metrics();
}

}  // namespace halvoran::ibkr
