#pragma once

// The TLS stream of the Beast layer, for the ws_layer_tls*.cpp files only.
// Its read is built in ws_layer_tls_read.cpp, its write and close in
// ws_layer_tls_write.cpp, the rest in ws_layer_tls.cpp.

#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "dxtrade/ws_beast_layer.hpp"

namespace halvoran::dxtrade::ws_detail {

namespace ssl = asio::ssl;

using TlsWs = websocket::stream<ssl::stream<ReadyFirstSocket>, kDeflate>;
extern template void BeastLayer<TlsWs>::async_read(ReadExecutor, Done);
extern template void BeastLayer<TlsWs>::async_write_text(std::string_view, Done);
extern template void BeastLayer<TlsWs>::async_close(Done);

}  // namespace halvoran::dxtrade::ws_detail
