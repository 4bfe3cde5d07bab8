// The HTTP client in this process against loopback servers: the certificate checks.
#include "platform/http/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loopback.hpp"
#include "platform/text.hpp"

namespace morvane::platform::http {
namespace {

using morvane_test::LoopbackServer;
using Scheme = LoopbackServer::Scheme;

// Starts a loopback HTTPS server with a chosen certificate, routes a host name to it and sends one
// GET through a new client. A certificate from the expected authority that covers the name must be
// accepted; one failing either condition must be refused before a request gets through. The
// fixture saves the shared test settings and puts them back, so that a route set here does not
// leak into other tests.
class HttpTrustAndProxy : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = morvane_test::test_settings(); }
    void TearDown() override { morvane_test::test_settings() = saved_; }

    // Serves "answer" for every path.
    static void serve(LoopbackServer& server) {
        server.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("answer", "text/plain");
        });
        server.start();
    }

    // One GET through a fresh client, so that no connection is reused from another test.
    static Result<Response> get(const std::string& url) {
        // The settings are taken as the client is built, so the route has to be in place before
        // this is called.
        Client client("morvane-test", morvane_test::test_settings().client);
        Request request;
        request.url = url;
        return client.send(request);
    }

    morvane::RunSettings saved_;
};

TEST_F(HttpTrustAndProxy, RefusesACertificateFromAnotherCaOrForAnotherName) {
    struct Case {
        const char* certificate;
        const char* host;
        bool refused;
    };
    // The accepted case shows that server and routing work, so the refusals can be put down to the
    // certificate. The other two each change one thing, the certificate or the host.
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
        // Compared in lower case, and by one word only, as the TLS library words the cause.
        EXPECT_NE(text::ascii_lowered(text).find("certificate"), std::string::npos) << text;
        // Unlike a failed connection or a reset, which are transient, a refused certificate would
        // be refused again.
        EXPECT_EQ(answer.error().kind, ErrorKind::permanent) << text;
        // The handshake fails before the client sends its request, so the server must have
        // recorded none.
        EXPECT_TRUE(server.requests().empty());
    }
}

}  // namespace
}  // namespace morvane::platform::http
