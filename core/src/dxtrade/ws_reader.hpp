#pragma once

// The dxTrade stream reader thread and the stream starter that launches it.

#include <chrono>
#include <memory>

#include "dxtrade/ws_stream.hpp"
#include "halvoran/broker.hpp"
#include "halvoran/broker_event.hpp"
#include "halvoran/channel.hpp"

namespace halvoran::dxtrade {

inline constexpr std::chrono::seconds kStreamReadTimeout{5};

// Reads until the server closes, a read fails or a send finds the receiver
// gone; then sends a close frame without status code (while the connection
// is open) and releases the socket and the sender. A Tick goes out for every
// read time-out.
void ws_reader_thread(std::unique_ptr<WsStream> ws, Sender<BrokerEvent> events);

// Sets the read time-out (a Tick for each), makes the channel and starts
// the reader. The program always reads with the 5 seconds; tests shorten it.
Result<StreamHandles> dxtrade_start_stream(std::unique_ptr<WsStream> ws,
                                           std::chrono::milliseconds tick = kStreamReadTimeout);

// The connection's one-shot starter; dropped uncalled, it closes the socket
// without a close frame.
StreamStarter dxtrade_stream_starter(std::unique_ptr<WsStream> ws,
                                     std::chrono::milliseconds tick = kStreamReadTimeout);

}  // namespace halvoran::dxtrade
