// Beast's WebSocket over plain TCP.

#include "dxtrade/ws_beast_layer.hpp"

namespace halvoran::dxtrade::ws_detail {

std::unique_ptr<WsLayer> make_plain_layer(asio::io_context& io, ControlSeen control) {
    return std::make_unique<BeastLayer<websocket::stream<ReadyFirstSocket>>>(std::move(control), io);
}

bool closed_cleanly(const error_code& ec) { return ec == websocket::error::closed; }

}  // namespace halvoran::dxtrade::ws_detail
