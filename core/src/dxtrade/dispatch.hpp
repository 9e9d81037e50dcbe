#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "dxtrade/message.hpp"
#include "dxtrade/wire_records.hpp"
#include "halvoran/json_events.hpp"
#include "halvoran/record_layouts.hpp"

namespace halvoran::dxtrade {

// ORDERS, POSITIONS, QUOTE and ACCOUNT_METRICS: the largest and the most
// frequent messages. Their bodies go from parser events straight into
// records, never held as a value.
bool body_read_from_events(std::string_view type);

// One such body while it is read. It stays where it is: its reader writes
// into it.
class EventBody {
public:
    // `type` passes body_read_from_events.
    explicit EventBody(std::string_view type);
    EventBody(const EventBody&) = delete;
    EventBody& operator=(const EventBody&) = delete;

    // Takes the events of the body's value.
    json_events::ContainerReader& reader();

    // The message once every event of the body came, as dispatch_ws_message
    // makes it. `body` gives the body as a value, for the lines that show it
    // and for Unhandled; it is called at most once.
    WsMessage message(std::string type, const std::string& account_text, const std::function<nlohmann::json()>& body);

private:
    using OrdersReader = json_events::ValueReader<json_events::List<json_events::OrderLayout>>;
    using PositionsReader = json_events::ValueReader<json_events::List<json_events::PositionLayout>>;
    using QuotesReader = json_events::ValueReader<json_events::List<QuoteWireLayout>>;
    using MetricsReader = json_events::ValueReader<json_events::Record<AccountMetricsBodyLayout>>;

    std::vector<Order> orders_;
    std::vector<Position> positions_;
    std::vector<QuoteWire> quotes_;
    AccountMetricsBody metrics_;
    // Each writes into the member above it.
    std::variant<OrdersReader, PositionsReader, QuotesReader, MetricsReader> reader_;
};

// Reads the body by the message type; exactly one message per envelope. An
// unknown type or a body that cannot be read gives Unhandled with the body as
// it came.
WsMessage dispatch_ws_message(WsEnvelope envelope);

}  // namespace halvoran::dxtrade
