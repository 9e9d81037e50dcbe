// TLS of both halves of a connection, REST and the WebSocket, against the
// fake server with throw-away certificates: what each trusts, and how each
// names a certificate it refuses.

#include <cstdlib>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dxtrade/http_agent.hpp"
#include "dxtrade/ws_stream.hpp"
#include "fake_dxtrade/fake_server.hpp"
#include "fake_dxtrade/test_certificate.hpp"
#include "halvoran/testing/temp_dir.hpp"

namespace halvoran::dxtrade {
namespace {

using fake_dxtrade::CertificateFlaw;
using fake_dxtrade::FakeDxTradeServer;
using fake_dxtrade::HttpReply;
using fake_dxtrade::RecordedRequest;
using ::testing::HasSubstr;

HttpOutcome get_from(const FakeDxTradeServer& server, std::optional<std::string> ca_file = std::nullopt) {
    HttpAgentOptions options;
    options.origin = server.base_url();
    options.ca_file = std::move(ca_file);
    const HttpAgent agent(options);
    return agent.send({HttpMethod::Get, server.base_url() + "/", {{"Cookie", "secret-session"}}, std::nullopt});
}

Result<std::unique_ptr<WsStream>> open_ws(const FakeDxTradeServer& server, std::string extra_root_pem = {}) {
    WsRequest request;
    request.tls = true;
    request.host = "127.0.0.1";
    request.port = std::to_string(server.port());
    request.target = "/client/connector";
    request.headers = {{"Host", request.host}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                       {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", ""}};
    WsTransportOptions options;
    options.extra_root_pem = std::move(extra_root_pem);
    return WsStream::connect(request, options);
}

// The root as a file, for libcurl.
struct RootFile {
    halvoran::testing::TempDir dir;
    std::string path = (dir / "root.pem").string();
    explicit RootFile(const std::string& pem) { halvoran::testing::write_file(path, pem); }
};

// A TLS server showing a certificate of a fresh root (or a self-signed
// one), answering "/" with "page"; the root also as a file.
struct SignedServer {
    fake_dxtrade::TestCertificates certificates;
    FakeDxTradeServer server;
    RootFile root;

    explicit SignedServer(CertificateFlaw flaw = CertificateFlaw::None, bool self_signed = false)
        : certificates(fake_dxtrade::make_test_certificates(flaw)),
          server(fake_dxtrade::ServerOptions{self_signed ? fake_dxtrade::make_self_signed_identity()
                                                         : certificates.server}),
          root(certificates.ca_pem) {
        server.route("GET", "/", [](const RecordedRequest&) { return HttpReply{200, {}, "page"}; });
    }
    bool ok() const { return !certificates.ca_pem.empty() && server.ok(); }
};

TEST(HttpAgentTls, UntrustedCertificatesAreRefusedBeforeAnythingIsSent) {
    const SignedServer s(CertificateFlaw::None, true);
    ASSERT_TRUE(s.ok()) << s.server.error();
    const HttpOutcome outcome = get_from(s.server);
    EXPECT_FALSE(outcome.has_answer());
    EXPECT_TRUE(outcome.error().is<CoreError::Http>());
    EXPECT_TRUE(s.server.requests().empty());
}

TEST(HttpAgentTls, ACertificateSignedByATrustedRootIsTaken) {
    const SignedServer s;
    ASSERT_TRUE(s.ok()) << s.server.error();
    const HttpOutcome outcome = get_from(s.server, s.root.path);
    ASSERT_TRUE(outcome.ok()) << outcome.description();
    EXPECT_EQ(outcome.body_text().value(), "page");
}

TEST(ConnectionTls, BothHalvesNameTheCauseOfARefusedCertificate) {
    struct Row {
        const char* name;
        CertificateFlaw flaw;
        bool self_signed;
        bool trust_root;
        const char* rest;  // in the REST failure text
        const char* ws;    // in the WebSocket failure text
    };
    const Row rows[] = {
        {"expired", CertificateFlaw::Expired, false, true, "certificate has expired", "certificate has expired"},
        {"another host's", CertificateFlaw::OtherHost, false, true, "no alternative certificate subject name matches target host name",
         "IP address mismatch"},
        {"unknown issuer", CertificateFlaw::None, false, false, "unable to get local issuer certificate",
         "unable to get local issuer certificate"},
        {"self-signed", CertificateFlaw::None, true, false, "self-signed certificate", "self-signed certificate"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const SignedServer s(row.flaw, row.self_signed);
        ASSERT_TRUE(s.ok()) << s.server.error();

        const HttpOutcome rest = get_from(s.server, row.trust_root ? std::optional<std::string>(s.root.path) : std::nullopt);
        ASSERT_FALSE(rest.has_answer());
        EXPECT_THAT(rest.error().message(), HasSubstr(row.rest));

        auto ws = open_ws(s.server, row.trust_root ? s.certificates.ca_pem : std::string());
        ASSERT_FALSE(ws.ok());
        EXPECT_THAT(ws.error().message(), HasSubstr("TLS handshake with 127.0.0.1:" + std::to_string(s.server.port())));
        EXPECT_THAT(ws.error().message(), HasSubstr(row.ws));
        EXPECT_TRUE(s.server.requests().empty());
    }
}

// OpenSSL's own default paths follow these variables and libcurl's bundle
// does not: the stream, which carries the session cookies, must trust no
// more than REST does.
TEST(ConnectionTls, CertificateVariablesWidenNeitherHalf) {
    const SignedServer s;
    ASSERT_TRUE(s.ok()) << s.server.error();
    ::setenv("SSL_CERT_FILE", s.root.path.c_str(), 1);
    ::setenv("SSL_CERT_DIR", s.root.dir.path().c_str(), 1);

    const HttpOutcome rest = get_from(s.server);
    auto ws = open_ws(s.server);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    EXPECT_FALSE(rest.has_answer());
    ASSERT_FALSE(ws.ok());
    EXPECT_THAT(ws.error().message(), HasSubstr("unable to get local issuer certificate"));
    EXPECT_TRUE(s.server.requests().empty());
}

std::string& test_root_path() {
    static std::string path;
    return path;
}

// The program takes both halves' roots from one source; a test root put
// there must reach REST and the WebSocket alike, neither told of it by
// its own option.
TEST(ConnectionTls, BothHalvesTakeTheirRootsFromTheSameSource) {
    const SignedServer s;
    ASSERT_TRUE(s.ok()) << s.server.error();
    test_root_path() = s.root.path;
    const TrustStoreSource before = set_trust_store_source([] { return TrustStore{test_root_path(), ""}; });
    const HttpOutcome rest = get_from(s.server);
    auto ws = open_ws(s.server);
    set_trust_store_source(before);
    EXPECT_TRUE(rest.ok()) << rest.description();
    EXPECT_TRUE(ws.ok()) << ws.error().message();

    // Back on libcurl's roots, the test root is trusted by neither.
    EXPECT_FALSE(get_from(s.server).has_answer());
    EXPECT_FALSE(open_ws(s.server).ok());
}

}  // namespace
}  // namespace halvoran::dxtrade
