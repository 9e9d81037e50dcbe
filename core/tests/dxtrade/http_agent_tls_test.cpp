#include <cstdio>
#include <unistd.h>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dxtrade/http_agent.hpp"
#include "fake_dxtrade/fake_server.hpp"
#include "fake_dxtrade/test_certificate.hpp"

namespace halvoran::dxtrade {
namespace {

using fake_dxtrade::FakeDxTradeServer;
using fake_dxtrade::HttpReply;
using fake_dxtrade::RecordedRequest;

HttpOutcome get_from(const FakeDxTradeServer& server, std::optional<std::string> ca_file = std::nullopt) {
    HttpAgentOptions options;
    options.origin = server.base_url();
    options.ca_file = std::move(ca_file);
    const HttpAgent agent(options);
    return agent.send({HttpMethod::Get, server.base_url() + "/", {{"Cookie", "secret-session"}}, std::nullopt});
}

TEST(HttpAgentTls, UntrustedCertificatesAreRefusedBeforeAnythingIsSent) {
    fake_dxtrade::ServerOptions options;
    options.tls = fake_dxtrade::make_self_signed_identity();
    FakeDxTradeServer server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    server.route("GET", "/", [](const RecordedRequest&) { return HttpReply{200, {}, "page"}; });
    const HttpOutcome outcome = get_from(server);
    EXPECT_FALSE(outcome.has_answer());
    EXPECT_TRUE(outcome.error().is<CoreError::Http>());
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpAgentTls, ACertificateSignedByATrustedRootIsTaken) {
    const auto certificates = fake_dxtrade::make_test_certificates();
    ASSERT_FALSE(certificates.ca_pem.empty());
    fake_dxtrade::ServerOptions options;
    options.tls = certificates.server;
    FakeDxTradeServer server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    server.route("GET", "/", [](const RecordedRequest&) { return HttpReply{200, {}, "page"}; });
    char path[] = "/tmp/halvoran-ca-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::ofstream(path) << certificates.ca_pem;
    const HttpOutcome outcome = get_from(server, std::string(path));
    std::remove(path);
    ASSERT_TRUE(outcome.ok()) << outcome.description();
    EXPECT_EQ(outcome.body_text().value(), "page");
}

}  // namespace
}  // namespace halvoran::dxtrade
