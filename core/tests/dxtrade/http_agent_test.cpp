/*
 * Tests HttpAgent against HttpResponder, a local server whose handler maps each RawRequest to a
 * RawReply and which records the requests and connections it receives. Each test builds an agent
 * whose origin is the responder's base URL, sends HttpRequest values made of method, URL, headers
 * and optional body, and checks both the HttpOutcome and what reached the server. An outcome has
 * an answer once a status and header block arrive; ok() also needs a success status. A body that
 * could not be read whole shows only through body_text() and body_error. The last two tests check
 * check_base_url and url_origin on their own.
 */
#include "dxtrade/http_agent.hpp"

#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_responder.hpp"

namespace halvoran::dxtrade {
namespace {

using halvoran::testing::http_reply;
using halvoran::testing::HttpResponder;
using halvoran::testing::RawReply;
using halvoran::testing::RawRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The origin is the responder's own base URL, which redirects are checked against. The stall
// timeout is one minute unless a test shortens it, and the fixed user agent is what the first test
// expects.
HttpAgent agent_for(const HttpResponder& server, std::chrono::seconds stall = std::chrono::seconds(60)) {
    HttpAgentOptions options;
    options.origin = server.base_url();
    options.user_agent = "test-agent/1";
    options.stall_timeout = stall;
    return HttpAgent(options);
}

// Builds a 200 answer. Tests that echo r.target pass it as the body, so each reply can be matched
// to its request.
RawReply ok_reply(std::string body = "fine") { return {http_reply(200, body)}; }

// Caller headers keep their order, and an empty value is sent as an empty header rather than
// dropped. A 2000-byte POST body still goes out without an Expect header. Only the caller's three
// names are kept for the order check, because the agent adds headers of its own, such as
// User-Agent.
TEST(HttpAgent, SendsHeadersInOrderWithEmptyValuesAndNoExpect) {
    HttpResponder server([](const RawRequest&) { return ok_reply(); });
    const HttpAgent agent = agent_for(server);
    HttpRequest request{HttpMethod::Post, server.base_url() + "/api/x?a=1",
                        {{"Content-Type", "application/json"}, {"X-Empty", ""}, {"Cookie", "a=1; b=2"}},
                        std::string(2000, 'b')};
    const HttpOutcome outcome = agent.send(request);
    ASSERT_TRUE(outcome.ok()) << outcome.description();
    EXPECT_EQ(outcome.body_text().value(), "fine");

    const auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/api/x?a=1");
    EXPECT_EQ(got[0].header("X-Empty"), "");
    EXPECT_EQ(got[0].header("Cookie"), "a=1; b=2");
    EXPECT_EQ(got[0].header("User-Agent"), "test-agent/1");
    EXPECT_EQ(got[0].header("Expect"), std::nullopt);
    EXPECT_EQ(got[0].body, std::string(2000, 'b'));
    std::vector<std::string> ours;
    for (const auto& name : got[0].header_names()) {
        if (name == "Content-Type" || name == "X-Empty" || name == "Cookie") ours.push_back(name);
    }
    EXPECT_THAT(ours, ElementsAre("Content-Type", "X-Empty", "Cookie"));
}

// Bodyless GET and DELETE send no Content-Length, while a bodyless POST sends 0. With a body, the
// length is its size: 2 for {} and 3 for [1].
TEST(HttpAgent, EachMethodGoesOutAsAsked) {
    HttpResponder server([](const RawRequest&) { return ok_reply(); });
    const HttpAgent agent = agent_for(server);
    struct Row {
        HttpMethod method;
        std::optional<std::string> body;
        const char* wire;
        const char* length;  // Content-Length sent, or "" for none
    };
    const Row rows[] = {
        {HttpMethod::Get, std::nullopt, "GET", ""},
        {HttpMethod::Post, std::nullopt, "POST", "0"},
        {HttpMethod::Post, "{}", "POST", "2"},
        {HttpMethod::Put, "[1]", "PUT", "3"},
        {HttpMethod::Delete, std::nullopt, "DELETE", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.wire);
        // The braced HttpRequest is method, URL, headers and optional body, in that order.
        // requests().back() is the request just sent.
        ASSERT_TRUE(agent.send({row.method, server.base_url() + "/m", {}, row.body}).ok());
        const RawRequest got = server.requests().back();
        EXPECT_EQ(got.method, row.wire);
        EXPECT_EQ(got.header("Content-Length").value_or(""), row.length);
        EXPECT_EQ(got.body, row.body.value_or(""));
    }
    // One kept-alive connection for all of them, reset handle or not.
    EXPECT_EQ(server.connections(), 1u);
}

// A 404 counts as an answer but not as ok. error() carries the URL and the body, while
// description() gives only the URL and the status.
TEST(HttpAgent, ErrorStatusStillCarriesStatusUrlAndBody) {
    HttpResponder server([](const RawRequest&) { return RawReply{http_reply(404, "no such thing")}; });
    const HttpAgent agent = agent_for(server);
    const std::string url = server.base_url() + "/api/missing";
    const HttpOutcome outcome = agent.send({HttpMethod::Get, url, {}, std::nullopt});
    ASSERT_TRUE(outcome.has_answer());
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message(), "HTTP error: HTTP 404 from " + url + ": no such thing");
    EXPECT_EQ(outcome.description(), url + ": status code 404");
}

// The inner responder is destroyed when its block closes, so the send gets nothing back. The
// result is a CoreError::Http whose description still includes the URL.
TEST(HttpAgent, NoAnswerIsATransportFailure) {
    std::string url;
    {
        HttpResponder gone([](const RawRequest&) { return ok_reply(); });
        url = gone.base_url() + "/x";
    }
    HttpAgentOptions options;
    options.origin = url;
    const HttpAgent agent(options);
    const HttpOutcome outcome = agent.send({HttpMethod::Get, url, {}, std::nullopt});
    EXPECT_FALSE(outcome.has_answer());
    EXPECT_TRUE(outcome.error().is<CoreError::Http>());
    EXPECT_THAT(outcome.description(), HasSubstr(url));
}

// The string is built with length 30 so that it keeps its embedded zero bytes, where the const
// char* constructor alone would stop at the first one. The caller's Accept-Encoding is sent
// unchanged, and the body is checked after decoding.
TEST(HttpAgent, GzipAnswerIsDecoded) {
    // "hello gzip" compressed with gzip.
    const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xcb\x48\xcd\xc9\xc9\x57\x48\xaf\xca\x2c"
                         "\x00\x00\x19\x6a\xd2\xdf\x0a\x00\x00\x00",
                         30);
    HttpResponder server([&](const RawRequest&) {
        return RawReply{http_reply(200, gz, {{"Content-Encoding", "gzip"}})};
    });
    const HttpAgent agent = agent_for(server);
    const HttpOutcome outcome =
        agent.send({HttpMethod::Get, server.base_url(), {{"Accept-Encoding", "gzip, deflate, br, zstd"}}, std::nullopt});
    ASSERT_TRUE(outcome.ok()) << outcome.description();
    EXPECT_EQ(outcome.body_text().value(), "hello gzip");
    EXPECT_EQ(server.requests()[0].header("Accept-Encoding"), "gzip, deflate, br, zstd");
}

// The 302's relative Location is resolved against the request URL. response().url is the final URL
// and redirected_from is the first. Headers of intermediate answers are kept in redirect_headers,
// so the hop's Set-Cookie stays visible beside the final answer's own.
TEST(HttpAgent, RedirectsWithinTheOriginAreFollowedAndKeepTheirCookies) {
    HttpResponder server([](const RawRequest& r) {
        if (r.target == "/start") {
            return RawReply{http_reply(302, "", {{"Location", "/next"}, {"Set-Cookie", "hop=1; Path=/"}})};
        }
        return RawReply{http_reply(200, "arrived", {{"Set-Cookie", "end=2"}})};
    });
    const HttpAgent agent = agent_for(server);
    const HttpOutcome outcome = agent.send({HttpMethod::Post, server.base_url() + "/start", {}, std::string("x")});
    ASSERT_TRUE(outcome.ok()) << outcome.description();
    const HttpResponse& r = outcome.response();
    EXPECT_EQ(r.url, server.base_url() + "/next");
    EXPECT_EQ(r.redirected_from, server.base_url() + "/start");
    EXPECT_EQ(r.body, "arrived");
    ASSERT_EQ(r.redirect_headers.size() >= 1, true);
    bool hop_cookie = false;
    for (const auto& h : r.redirect_headers) hop_cookie = hop_cookie || h.value == "hop=1; Path=/";
    EXPECT_TRUE(hop_cookie);
    // A POST answered with 302 goes on as a GET without its body.
    EXPECT_EQ(server.requests().back().method, "GET");
    EXPECT_EQ(server.requests().back().body, "");
}

// The description names the final URL and status, then the first URL in parentheses.
TEST(HttpAgent, RedirectDescriptionNamesTheFirstUrl) {
    HttpResponder server([](const RawRequest& r) {
        if (r.target == "/a") return RawReply{http_reply(307, "", {{"Location", "/b"}})};
        return RawReply{http_reply(500, "broken")};
    });
    const HttpAgent agent = agent_for(server);
    const HttpOutcome outcome = agent.send({HttpMethod::Post, server.base_url() + "/a", {}, std::string("keep")});
    EXPECT_EQ(outcome.description(),
              server.base_url() + "/b: status code 500 (redirected from " + server.base_url() + "/a)");
    // 307 keeps the method and the body.
    EXPECT_EQ(server.requests().back().method, "POST");
    EXPECT_EQ(server.requests().back().body, "keep");
}

// The handler takes its status from the path: "/from/307" gives substr(6) = "307", answered with a
// Location of /to.
TEST(HttpAgent, RedirectsChangeTheMethodAsBrowsersDo) {
    HttpResponder server([](const RawRequest& r) {
        if (r.target.starts_with("/from/")) {
            return RawReply{http_reply(std::stoi(r.target.substr(6)), "", {{"Location", "/to"}})};
        }
        return RawReply{http_reply(200, "arrived")};
    });
    const HttpAgent agent = agent_for(server);
    struct Row {
        const char* name;
        int status;
        HttpMethod method;
        const char* method_after;
        const char* body_after;
    };
    // 301, 302 and 303 turn a POST into a GET without a body, and 303 does the same to a PUT. 307
    // and 308 resend the same method with its body.
    const Row rows[] = {
        {"301 POST", 301, HttpMethod::Post, "GET", ""},       {"302 POST", 302, HttpMethod::Post, "GET", ""},
        {"303 POST", 303, HttpMethod::Post, "GET", ""},       {"303 PUT", 303, HttpMethod::Put, "GET", ""},
        {"307 POST", 307, HttpMethod::Post, "POST", "order"}, {"308 PUT", 308, HttpMethod::Put, "PUT", "order"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HttpOutcome outcome = agent.send(
            {row.method, server.base_url() + "/from/" + std::to_string(row.status), {}, std::string("order")});
        ASSERT_TRUE(outcome.ok()) << outcome.description();
        EXPECT_EQ(outcome.response().url, server.base_url() + "/to");
        const RawRequest followed = server.requests().back();
        EXPECT_EQ(followed.target, "/to");
        EXPECT_EQ(followed.method, row.method_after);
        EXPECT_EQ(followed.body, row.body_after);
        // Content-Length follows the body: "5" for the kept "order", and none once the body is
        // dropped. *row.body_after is false only for an empty string.
        EXPECT_EQ(followed.header("Content-Length").value_or(""), *row.body_after ? "5" : "");
    }
}

// A redirect to another origin, to a non-http scheme, or in an endless loop is refused with a
// CoreError::Http and no answer. The elsewhere responder, on its own port, must see neither the
// request nor its Cookie header.
TEST(HttpAgent, RedirectsElsewhereOrTooManyAreRefused) {
    HttpResponder elsewhere([](const RawRequest&) { return ok_reply("leaked"); });
    const std::string away = elsewhere.base_url() + "/steal";
    HttpResponder server([&](const RawRequest& r) {
        if (r.target == "/away") return RawReply{http_reply(302, "", {{"Location", away}})};
        if (r.target == "/ftp") return RawReply{http_reply(302, "", {{"Location", "ftp://127.0.0.1/x"}})};
        return RawReply{http_reply(302, "", {{"Location", "/loop"}})};
    });
    const HttpAgent agent = agent_for(server);
    for (const char* path : {"/away", "/ftp", "/loop"}) {
        SCOPED_TRACE(path);
        const HttpOutcome outcome = agent.send({HttpMethod::Get, server.base_url() + path, {{"Cookie", "s=1"}}, std::nullopt});
        EXPECT_FALSE(outcome.has_answer());
        EXPECT_TRUE(outcome.error().is<CoreError::Http>());
    }
    EXPECT_TRUE(elsewhere.requests().empty());
    // /away and /ftp each reach the server once. /loop reaches it six times, the first request
    // plus five followed hops, and the sixth redirect is refused.
    EXPECT_EQ(server.requests().size(), 1u + 1u + 6u);
}

// Values holding CR LF, a bare LF, NUL, tab or DEL fail before any request reaches the server. The
// error names the header without quoting the value. The NUL case passes length 3 so the string
// keeps its zero byte.
TEST(HttpAgent, HeaderValuesWithControlCharactersAreRefusedBeforeSending) {
    HttpResponder server([](const RawRequest&) { return ok_reply(); });
    const HttpAgent agent = agent_for(server);
    for (const std::string& bad : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3),
                                  std::string("tab\there"), std::string("del\x7f")}) {
        SCOPED_TRACE(bad);
        const HttpOutcome outcome =
            agent.send({HttpMethod::Get, server.base_url(), {{"X-CSRF-Token", bad}}, std::nullopt});
        EXPECT_FALSE(outcome.has_answer());
        const std::string text = outcome.error().message();
        EXPECT_THAT(text, HasSubstr("X-CSRF-Token"));
        EXPECT_THAT(text, Not(HasSubstr(bad)));
    }
    EXPECT_TRUE(server.requests().empty());
}

// The first responder sends a full header block and 4 of the 100 announced body bytes, then hangs.
// After the one-second stall the answer stands, but its body fails with CoreError::Io. The second
// responder sends nothing, so there is no answer and the error is CoreError::Http.
TEST(HttpAgent, StalledAnswerIsAbandoned) {
    HttpResponder server([](const RawRequest&) {
        RawReply r;
        r.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome";
        r.hang = true;
        return r;
    });
    const HttpAgent agent = agent_for(server, std::chrono::seconds(1));
    const HttpOutcome outcome = agent.send({HttpMethod::Get, server.base_url(), {}, std::nullopt});
    ASSERT_TRUE(outcome.has_answer());
    EXPECT_TRUE(outcome.response().body_error.has_value());
    EXPECT_TRUE(outcome.body_text().error().is<CoreError::Io>());

    HttpResponder silent([](const RawRequest&) {
        RawReply r;
        r.hang = true;
        return r;
    });
    const HttpAgent agent2 = agent_for(silent, std::chrono::seconds(1));
    const HttpOutcome none = agent2.send({HttpMethod::Get, silent.base_url(), {}, std::nullopt});
    EXPECT_FALSE(none.has_answer());
    EXPECT_TRUE(none.error().is<CoreError::Http>());
}

// A body cut short of its Content-Length, or one byte over kMaxBodyBytes, leaves the 200 answer ok
// but makes body_text() an Io error.
TEST(HttpAgent, BodiesThatCannotBeReadWholeAreReadFailures) {
    HttpResponder server([](const RawRequest& r) {
        if (r.target == "/cut") return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", {}, true};
        if (r.target == "/cut404") return RawReply{"HTTP/1.1 404 X\r\nContent-Length: 100\r\n\r\npart", {}, true};
        return RawReply{http_reply(200, std::string(kMaxBodyBytes + 1, 'z'))};
    });
    const HttpAgent agent = agent_for(server);
    for (const char* path : {"/cut", "/huge"}) {
        SCOPED_TRACE(path);
        const HttpOutcome outcome = agent.send({HttpMethod::Get, server.base_url() + path, {}, std::nullopt});
        ASSERT_TRUE(outcome.ok());
        EXPECT_TRUE(outcome.body_text().error().is<CoreError::Io>());
    }
    // An error answer whose body is lost still names its status, with an empty body.
    const HttpOutcome cut = agent.send({HttpMethod::Get, server.base_url() + "/cut404", {}, std::nullopt});
    EXPECT_EQ(cut.error().message(), "HTTP error: HTTP 404 from " + server.base_url() + "/cut404: ");
}

// One header line of 8 MiB (8u << 20 bytes) is refused as a line over 100 KiB. 400 headers of 1000
// bytes each are all under that limit and are refused for their total instead. Neither case yields
// an answer or reports Out of memory.
TEST(HttpAgent, OversizedAnswerHeadsSayWhatWasTooLarge) {
    HttpResponder server([](const RawRequest& r) {
        if (r.target == "/line") return RawReply{http_reply(200, "x", {{"X-Big", std::string(8u << 20, 'h')}}), {}, true};
        std::vector<std::pair<std::string, std::string>> many(400, {"X-Many", std::string(1000, 'm')});
        return RawReply{http_reply(200, "x", many), {}, true};
    });
    const HttpAgent agent = agent_for(server);
    const struct {
        const char* path;
        const char* text;
    } rows[] = {
        {"/line", ": answer header too large (a line longer than 100 KiB)"},
        {"/many", ": Too large response headers"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const HttpOutcome outcome = agent.send({HttpMethod::Get, server.base_url() + row.path, {}, std::nullopt});
        EXPECT_FALSE(outcome.has_answer());
        EXPECT_THAT(outcome.description(), HasSubstr(row.text));
        EXPECT_THAT(outcome.description(), Not(HasSubstr("Out of memory")));
    }
}

// libcurl 7.88 reads freed memory when an answer's first header line is
// folded and the easy handle already carried an answer; under the sanitizers
// this test fails on a reused handle.
TEST(HttpAgent, AFoldedFirstHeaderAfterAnEarlierAnswerIsRefusedCleanly) {
    // /folded answers with a continuation line straight after the status line, and other paths
    // echo their target. The refusal must name the fold, and the later /after request on the same
    // agent must still succeed.
    HttpResponder server([](const RawRequest& r) {
        if (r.target == "/folded") return RawReply{"HTTP/1.1 200 OK\r\n folded: x\r\nContent-Length: 2\r\n\r\nok", {}, true};
        return ok_reply(r.target);
    });
    const HttpAgent agent = agent_for(server);
    ASSERT_TRUE(agent.send({HttpMethod::Get, server.base_url() + "/first", {{"X-A", "1"}}, std::nullopt}).ok());
    const HttpOutcome folded = agent.send({HttpMethod::Get, server.base_url() + "/folded", {}, std::nullopt});
    ASSERT_FALSE(folded.has_answer());
    EXPECT_EQ(folded.error().message(), "HTTP error: " + server.base_url() +
                                            "/folded: malformed answer header (a folded line before the first header)");
    const HttpOutcome after = agent.send({HttpMethod::Get, server.base_url() + "/after", {}, std::nullopt});
    ASSERT_TRUE(after.ok()) << after.description();
    EXPECT_EQ(after.body_text().value(), "/after");
}

// The proxy variables point at port 9 on the loopback address and no_proxy is cleared. Even so,
// the request reaches the responder directly with the plain "/p" target, not the absolute URL that
// a request sent through a proxy would carry.
TEST(HttpAgent, ProxyVariablesChangeNothing) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::setenv(name, "http://127.0.0.1:9", 1);
    }
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    HttpResponder server([](const RawRequest&) { return ok_reply("direct"); });
    const HttpAgent agent = agent_for(server);
    const HttpOutcome outcome = agent.send({HttpMethod::Get, server.base_url() + "/p", {}, std::nullopt});
    ASSERT_TRUE(outcome.ok()) << outcome.description();
    EXPECT_EQ(outcome.body_text().value(), "direct");
    EXPECT_EQ(server.requests()[0].target, "/p");
}

// Four threads each send ten requests through one const agent, each to its own path that the reply
// echoes. An answer handed to the wrong caller would fail to match, so all 40 must come back
// right. right is atomic because the threads increment it concurrently.
TEST(HttpAgent, SharedBetweenThreads) {
    HttpResponder server([](const RawRequest& r) { return ok_reply(r.target); });
    const HttpAgent agent = agent_for(server);
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string path = "/t" + std::to_string(t) + "-" + std::to_string(i);
                const HttpOutcome o = agent.send({HttpMethod::Get, server.base_url() + path, {}, std::nullopt});
                if (o.ok() && o.body_text().value() == path) ++right;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(right.load(), 40);
}

// Only http and https URLs are accepted, with or without a path. User info, a query, a fragment,
// another scheme, a missing scheme or an empty string are refused.
TEST(BaseUrl, OnlyPlainHttpOrHttpsUrlsAreTaken) {
    struct Row {
        const char* url;
        bool ok;
    };
    const Row rows[] = {
        {"http://127.0.0.1:8080", true},     {"https://trade.example.com", true},
        {"https://trade.example.com/dx", true}, {"https://user:pw@trade.example.com", false},
        {"https://user@trade.example.com", false}, {"https://trade.example.com/?a=1", false},
        {"https://trade.example.com/#top", false}, {"ftp://trade.example.com", false},
        {"trade.example.com", false},        {"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(check_base_url(row.url).ok(), row.ok);
    }
}

// url_origin lowercases scheme and host and writes the default port, 80 for http and 443 for
// https, so URLs that differ only in those give the same origin. Path and query are dropped, and a
// non-http scheme gives std::nullopt.
TEST(BaseUrl, OriginsCompareSchemeHostAndPort) {
    EXPECT_EQ(url_origin("http://127.0.0.1/x"), "http://127.0.0.1:80");
    EXPECT_EQ(url_origin("HTTPS://Trade.Example.com/x?y"), "https://trade.example.com:443");
    EXPECT_EQ(url_origin("https://a:8443"), "https://a:8443");
    EXPECT_EQ(url_origin("file:///etc/passwd"), std::nullopt);
}

}  // namespace
}  // namespace halvoran::dxtrade
