// The read of Beast's WebSocket over TLS.

#include "dxtrade/ws_beast_tls.hpp"

namespace halvoran::dxtrade::ws_detail {

template void BeastLayer<TlsWs>::async_read(ReadExecutor, Done);

}  // namespace halvoran::dxtrade::ws_detail
