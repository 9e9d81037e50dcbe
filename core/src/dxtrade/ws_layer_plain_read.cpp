// The read of Beast's WebSocket over plain TCP.

#include "dxtrade/ws_beast_layer.hpp"

namespace halvoran::dxtrade::ws_detail {

template void BeastLayer<PlainWs>::async_read(ReadExecutor, Done);

}  // namespace halvoran::dxtrade::ws_detail
