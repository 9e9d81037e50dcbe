// Beast's WebSocket over TLS: its set-up, both handshakes, and the layer.

#include <boost/asio/ip/address.hpp>
#include <openssl/x509_vfy.h>

#include "dxtrade/http_agent.hpp"
#include "dxtrade/ws_beast_tls.hpp"
#include "halvoran/text.hpp"

namespace halvoran::dxtrade::ws_detail {

template void BeastLayer<TlsWs>::async_handshake(const WsRequest&, HandshakeDone);

namespace {

// Built before the stream that uses it, and dropped after it.
struct TlsContext {
    ssl::context context{ssl::context::tls_client};
};

class TlsLayer final : TlsContext, public BeastLayer<TlsWs> {
public:
    TlsLayer(asio::io_context& io, ControlSeen control) : BeastLayer<TlsWs>(std::move(control), io, context) {}

    bool tls() const override { return true; }
    void async_tls_handshake(Done done) override {
        ws().next_layer().async_handshake(ssl::stream_base::client, std::move(done));
    }
    // OpenSSL's reason for refusing the server's certificate, when that is
    // why the TLS handshake failed: "certificate has expired", "hostname mismatch".
    std::string tls_failure(const error_code& ec) override {
        std::string text = ec.message();
        const long verify = SSL_get_verify_result(ws().next_layer().native_handle());
        if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
        return text;
    }

    // The roots REST trusts, and only those: OpenSSL's default paths would
    // follow SSL_CERT_FILE and SSL_CERT_DIR, which libcurl ignores. Host names
    // and addresses are checked by OpenSSL itself, so a mismatch has its reason.
    Result<void> set_up(const WsRequest& request, const WsTransportOptions& options) {
        SSL_CTX* ctx = context.native_handle();
        const TrustStore roots = connection_trust_store();
        if (!roots.ca_file.empty() || !roots.ca_path.empty()) {
            // A missing bundle leaves nothing trusted, as it does for libcurl.
            (void)SSL_CTX_load_verify_locations(ctx, roots.ca_file.empty() ? nullptr : roots.ca_file.c_str(),
                                                roots.ca_path.empty() ? nullptr : roots.ca_path.c_str());
        }
        if (!options.extra_root_pem.empty()) context.add_certificate_authority(asio::buffer(options.extra_root_pem));
        ws().next_layer().set_verify_mode(ssl::verify_peer);
        SSL* ssl = ws().next_layer().native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        error_code not_ip;
        asio::ip::make_address(request.host, not_ip);
        if (!not_ip) {
            if (X509_VERIFY_PARAM_set1_ip_asc(param, request.host.c_str()) != 1) {
                return CoreError::websocket("TLS setup failed: cannot check the server address");
            }
            return {};
        }
        if (X509_VERIFY_PARAM_set1_host(param, request.host.c_str(), request.host.size()) != 1) {
            return CoreError::websocket("TLS setup failed: cannot check the server name");
        }
        // Servers pick their certificate by name; an address is no name.
        if (SSL_set_tlsext_host_name(ssl, request.host.c_str()) != 1) {
            return CoreError::websocket("TLS setup failed: cannot set the server name");
        }
        return {};
    }
};

}  // namespace

Result<std::unique_ptr<WsLayer>> make_tls_layer(asio::io_context& io, const WsRequest& request,
                                                const WsTransportOptions& options, ControlSeen control) {
    try {
        auto layer = std::make_unique<TlsLayer>(io, std::move(control));
        if (auto ready = layer->set_up(request, options); !ready) return std::move(ready).take_error();
        return std::unique_ptr<WsLayer>(std::move(layer));
    } catch (const std::exception& e) {
        return CoreError::websocket("TLS setup failed: " + to_valid_utf8(e.what()));
    }
}

}  // namespace halvoran::dxtrade::ws_detail
