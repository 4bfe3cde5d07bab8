// The HTTP client against loopback servers: certificate checks and proxies from the environment.
#include "platform/http/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loopback.hpp"
#include "platform/text.hpp"
#include "tunnel_proxy.hpp"

namespace morvane::platform::http {
namespace {

using morvane_test::LoopbackServer;
using morvane_test::ScopedEnv;
using morvane_test::TunnelProxy;
using Scheme = LoopbackServer::Scheme;

class HttpTrustAndProxy : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = test_hooks(); }
    void TearDown() override { set_test_hooks(saved_); }

    // Serves "answer" for every path.
    static void serve(LoopbackServer& server) {
        server.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("answer", "text/plain");
        });
        server.start();
    }

    // One GET through a fresh client, so that no connection is reused from another test.
    static Result<Response> get(const std::string& url) {
        Client client("morvane-test");
        Request request;
        request.url = url;
        return client.send(request);
    }

    TestHooks saved_;
};

TEST_F(HttpTrustAndProxy, RefusesACertificateFromAnotherCaOrForAnotherName) {
    struct Case {
        const char* certificate;
        const char* host;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"server", "trusted.morvane.test", false},
        {"untrusted", "trusted.morvane.test", true},
        {"server", "elsewhere.test", true},  // not among the certificate's names
    };
    for (const Case& c : cases) {
        const std::string url = std::string("https://") + c.host + "/file.jar";
        SCOPED_TRACE(c.certificate + std::string(" ") + url);
        LoopbackServer server(Scheme::https, c.certificate);
        serve(server);
        morvane_test::route_to({server.route(c.host)});

        const auto answer = get(url);
        if (!c.refused) {
            ASSERT_TRUE(answer.has_value()) << answer.error().text;
            EXPECT_EQ(answer->body, "answer");
            continue;
        }
        ASSERT_FALSE(answer.has_value());
        const std::string& text = answer.error().text;
        EXPECT_NE(text.find("GET " + url + ": "), std::string::npos) << text;
        EXPECT_NE(text::ascii_lowered(text).find("certificate"), std::string::npos) << text;
        EXPECT_EQ(answer.error().kind, ErrorKind::permanent) << text;
        EXPECT_TRUE(server.requests().empty());
    }
}

// The proxy named by the environment carries the request: https through a CONNECT tunnel, http
// as an absolute-form request.
TEST_F(HttpTrustAndProxy, SendsThroughTheProxyFromTheEnvironment) {
    struct Case {
        const char* variable;
        Scheme scheme;
        const char* url;
        const char* proxy_line;
        const char* server_target;
    };
    const std::vector<Case> cases = {
        {"https_proxy", Scheme::https, "https://via-proxy.morvane.test/x",
         "CONNECT via-proxy.morvane.test:443 HTTP/1.1", "/x"},
        {"HTTPS_PROXY", Scheme::https, "https://via-proxy.morvane.test/x",
         "CONNECT via-proxy.morvane.test:443 HTTP/1.1", "/x"},
        {"http_proxy", Scheme::http, "http://via-proxy.morvane.test/x",
         "GET http://via-proxy.morvane.test/x HTTP/1.1", "http://via-proxy.morvane.test/x"},
        {"HTTP_PROXY", Scheme::http, "http://via-proxy.morvane.test/x",
         "GET http://via-proxy.morvane.test/x HTTP/1.1", "http://via-proxy.morvane.test/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        LoopbackServer server(c.scheme);
        serve(server);
        TunnelProxy proxy(server.port());
        proxy.start();
        // No route: only the proxy knows where the host is.
        morvane_test::route_to({});
        const ScopedEnv setting(c.variable, proxy.address());

        const auto answer = get(c.url);
        ASSERT_TRUE(answer.has_value()) << answer.error().text;
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, "answer");
        EXPECT_EQ(proxy.request_lines(), std::vector<std::string>{c.proxy_line});
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].target, c.server_target);
    }
}

TEST_F(HttpTrustAndProxy, HostsNamedInNoProxyAreReachedDirectly) {
    struct Case {
        const char* variable;
        const char* hosts;
    };
    const std::vector<Case> cases = {
        {"no_proxy", "direct.morvane.test"},
        {"NO_PROXY", "other.test,morvane.test"},
    };
    const std::string dead_proxy =
        "http://127.0.0.1:" + std::to_string(morvane_test::unused_port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable + std::string("=") + c.hosts);
        LoopbackServer server;
        serve(server);
        morvane_test::route_to({server.route("direct.morvane.test")});
        const ScopedEnv proxy("https_proxy", dead_proxy);
        const ScopedEnv exempt(c.variable, c.hosts);

        const auto answer = get("https://direct.morvane.test/x");
        ASSERT_TRUE(answer.has_value()) << answer.error().text;
        EXPECT_EQ(answer->body, "answer");
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

}  // namespace
}  // namespace morvane::platform::http
