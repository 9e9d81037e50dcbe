/*
 * Turns the short-locate messages of the stream into WsMessage values. short_locate_message picks
 * a helper by type; each helper reads the body through the wire_records readers and, if reading or
 * converting fails, returns Unhandled with the type and body as they came, writing a diagnostic
 * line only while ws_debug is on. Order lists go through order_wire_to_request one by one, and
 * single updates through update_body_to_request, which can refuse a body. Every time text comes
 * from locate_time_text, and a missing creation time becomes the current stream time.
 */
#include "dxtrade/short_locate.hpp"

#include <string_view>
#include <utility>

#include "dxtrade/ws_lines.hpp"
#include "halvoran/json_parse.hpp"
#include "halvoran/json_readers.hpp"
#include "halvoran/text.hpp"

namespace halvoran::dxtrade {

namespace {

using nlohmann::json;

// Exact, case-sensitive match; an unknown state falls back to Pending, and no order state ever
// yields Declined, which only updates can report.
ShortLocateStatus order_state(std::string_view state) {
    if (state == "PRICE_INQUIRED") return ShortLocateStatus::Pending;
    if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
    if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") return ShortLocateStatus::Accepted;
    if (state == "REJECTED") return ShortLocateStatus::Failed;
    if (state == "EXPIRED") return ShortLocateStatus::Expired;
    return ShortLocateStatus::Pending;
}

// Absent status and unknown text both give Pending; note that "REJECTED" means Failed here, while
// "REJECTED_BY_USER" means Declined.
ShortLocateStatus update_status(const std::optional<std::string>& status) {
    if (!status) return ShortLocateStatus::Pending;
    const std::string_view s = *status;
    if (s == "QUOTED" || s == "OFFER" || s == "AVAILABLE") return ShortLocateStatus::Quoted;
    if (s == "ACCEPTED" || s == "FILLED" || s == "CONFIRMED") return ShortLocateStatus::Accepted;
    if (s == "DECLINED" || s == "REJECTED_BY_USER") return ShortLocateStatus::Declined;
    if (s == "EXPIRED" || s == "TIMEOUT") return ShortLocateStatus::Expired;
    if (s == "FAILED" || s == "REJECTED" || s == "ERROR") return ShortLocateStatus::Failed;
    return ShortLocateStatus::Pending;
}

// Uses the stream's clock, so it goes through the same formatting and pre-1970 rule as every other
// time.
std::string now_text() { return locate_time_text(stream_now_ms()); }

// Both the type and the dumped body pass through escape_controls before they are joined into the
// line.
void raw_body_line(std::string_view type, const json& body) {
    write_ws_line("[ws] " + escape_controls(type) + " raw body: " + escape_controls(dump_json(body, JsonFloats::Read)));
}

void failed_line(std::string_view type, const CoreError& error) {
    write_ws_line("[ws] Failed to parse " + escape_controls(type) + " body: " + escape_controls(json_error_text(error)));
}

// Unlike orders and updates, no raw body line is written before reading.
WsMessage destinations(std::string type, json body) {
    auto read = read_short_locate_destinations_body(body);
    if (!read) {
        if (ws_debug()) failed_line(type, read.error());
        return WsMessage::Unhandled{std::move(type), std::move(body)};
    }
    return WsMessage::ShortLocateDestinations{std::move(read.value().destination_codes)};
}

WsMessage orders(std::string type, json body) {
    if (ws_debug()) raw_body_line(type, body);
    auto read = read_short_locate_order_list(body);
    if (!read) {
        if (ws_debug()) failed_line(type, read.error());
        return WsMessage::Unhandled{std::move(type), std::move(body)};
    }
    std::vector<ShortLocateRequest> requests;
    requests.reserve(read.value().size());
    // Each wire record is moved into its conversion; the list keeps the order in which the body
    // listed them.
    for (auto& wire : read.value()) requests.push_back(order_wire_to_request(std::move(wire)));
    return WsMessage::ShortLocateOrders{std::move(requests)};
}

WsMessage update(std::string type, json body) {
    if (ws_debug()) raw_body_line(type, body);
    auto read = read_short_locate_update_body(body);
    if (!read) {
        if (ws_debug()) failed_line(type, read.error());
        return WsMessage::Unhandled{std::move(type), std::move(body)};
    }
    // A second way to fail: the body read cleanly but names no id, so it becomes Unhandled too.
    auto request = update_body_to_request(std::move(read).value());
    if (!request) {
        if (ws_debug()) write_ws_line("[ws] Failed to convert " + escape_controls(type) + " body to ShortLocateRequest");
        return WsMessage::Unhandled{std::move(type), std::move(body)};
    }
    return WsMessage::ShortLocateUpdate{std::move(*request)};
}

}  // namespace

// Every type other than these two names goes through the update reader.
WsMessage short_locate_message(std::string type, json body) {
    if (type == "SHORT_LOCATE_DESTINATIONS") return destinations(std::move(type), std::move(body));
    if (type == "SHORT_LOCATE_ORDER") return orders(std::move(type), std::move(body));
    return update(std::move(type), std::move(body));
}

// For example -1500 gives -1500 % 1000 = -500, so "", while -2000 leaves a zero remainder and is
// formatted.
std::string locate_time_text(std::int64_t millis) {
    // Before 1970 a part second would be a negative remainder, which has no text.
    if (millis < 0 && millis % 1000 != 0) return "";
    return millis_to_iso_text(millis);
}

ShortLocateRequest order_wire_to_request(ShortLocateOrderWire wire) {
    ShortLocateRequest r;
    // The numeric order id becomes the text id, e.g. 42 becomes "42".
    r.id = std::to_string(wire.order_id);
    r.symbol = std::move(wire.symbol);
    r.destination = std::move(wire.provider);
    r.requested_quantity = wire.requested_quantity;
    r.status = order_state(wire.state);
    // Zero or a negative creation time counts as absent and is replaced by now.
    r.created_at = wire.created_time > 0 ? locate_time_text(wire.created_time) : now_text();
    // Without an offered quantity the offer fields keep the defaults of ShortLocateRequest.
    if (wire.offer_quantity > 0) {
        // expiresIn is an epoch time, despite its name.
        r.expires_at = wire.expires_in > 0 ? locate_time_text(wire.expires_in) : std::string();
        r.available_quantity = wire.offer_quantity;
        r.rate = wire.offer_price;
        r.total_cost = wire.total_price;
    }
    return r;
}

std::optional<ShortLocateRequest> update_body_to_request(ShortLocateUpdateBody body) {
    ShortLocateRequest r;
    // id wins over requestId when both are present.
    if (body.id) {
        r.id = std::move(*body.id);
    } else if (body.request_id) {
        r.id = std::move(*body.request_id);
    } else {
        return std::nullopt;
    }
    r.symbol = std::move(body.symbol).value_or(std::string());
    // requestedQuantity first, then quantity, then 0.
    r.requested_quantity = body.requested_quantity ? *body.requested_quantity : body.quantity.value_or(0);
    r.destination = std::move(body.destination).value_or(std::string());
    r.status = update_status(body.status);
    // Any one of these three fields marks the update as carrying an offer.
    if (body.available_quantity || body.rate || body.rate_per_share) {
        // ratePerShare wins over rate; neither gives 0.0.
        r.rate = body.rate_per_share ? *body.rate_per_share : body.rate.value_or(0.0);
        r.available_quantity = body.available_quantity.value_or(r.requested_quantity);
        // Without totalCost the cost is derived, e.g. 100 shares at 0.05 give 5.0; the quantity
        // falls back to the requested one first.
        r.total_cost = body.total_cost ? *body.total_cost : static_cast<double>(r.available_quantity) * r.rate;
        // A textual expiresAt is copied as it came, unformatted; only expirationTime goes through
        // the millisecond formatter.
        if (body.expires_at) {
            r.expires_at = std::move(*body.expires_at);
        } else if (body.expiration_time) {
            r.expires_at = locate_time_text(*body.expiration_time);
        } else {
            r.expires_at = std::string();
        }
    }
    // Unlike the order path, any present createdTime is formatted, even 0, which gives the epoch
    // itself.
    r.created_at = body.created_time ? locate_time_text(*body.created_time) : now_text();
    return r;
}

}  // namespace halvoran::dxtrade
