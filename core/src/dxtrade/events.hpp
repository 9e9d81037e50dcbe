#pragma once

// Stream messages as the broker-neutral events the trading state applies.

#include <vector>

#include "dxtrade/message.hpp"
#include "dxtrade/wire_records.hpp"
#include "halvoran/broker_event.hpp"
#include "halvoran/records.hpp"
#include "halvoran/trading_state.hpp"

namespace halvoran::dxtrade {

// The payload moves into the events; Unhandled gives none.
std::vector<BrokerEvent> message_to_events(WsMessage message);

// For a connect that builds its snapshot before any reader thread runs.
void apply_stream_message(TradingState& state, WsMessage message);

Account account_from_dxtrade(DxTradeAccount account);

// One PriceUpdate per quote, in order.
std::vector<BrokerEvent> quotes_to_events(std::vector<Quote> quotes);

}  // namespace halvoran::dxtrade
