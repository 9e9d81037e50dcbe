// Beast's WebSocket over plain TCP: all but its read.

#include "dxtrade/ws_beast_layer.hpp"

namespace halvoran::dxtrade::ws_detail {

// Explicit instantiations of the plain stream's handshake, write and close; its read is
// instantiated in ws_layer_plain_read.cpp, so each translation unit builds only part of Beast's
// templates.
template void BeastLayer<PlainWs>::async_handshake(const WsRequest&, HandshakeDone);
template void BeastLayer<PlainWs>::async_write_text(std::string_view, Done);
template void BeastLayer<PlainWs>::async_close(Done);

std::unique_ptr<WsLayer> make_plain_layer(asio::io_context& io, ControlSeen control) {
    return std::make_unique<BeastLayer<PlainWs>>(std::move(control), io);
}

// Only Beast's closed code counts, the code a read gets once the closing handshake has completed;
// any other error is a failure.
bool closed_cleanly(const error_code& ec) { return ec == websocket::error::closed; }

}  // namespace halvoran::dxtrade::ws_detail
