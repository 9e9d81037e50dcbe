// The write and the close of Beast's WebSocket over TLS.

#include "dxtrade/ws_beast_tls.hpp"

namespace halvoran::dxtrade::ws_detail {

template void BeastLayer<TlsWs>::async_write_text(std::string_view, Done);
template void BeastLayer<TlsWs>::async_close(Done);

}  // namespace halvoran::dxtrade::ws_detail
