// The HTTP client in this process against loopback servers: the certificate checks, and the
// connections that the clients of one engine share.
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
        Engine engine;
        Client client(engine, "morvane-test", morvane_test::test_settings().client);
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

// The clients of one engine share its kept connections, but only where their settings agree: a
// connection made to another server for the same name, or trusting another CA, is not reused.
TEST_F(HttpTrustAndProxy, ClientsShareConnectionsOnlyWithTheSameSettings) {
    const std::string host = "trusted.morvane.test";
    const std::string url = "https://" + host + "/file.jar";
    LoopbackServer first(Scheme::https, "server");
    LoopbackServer second(Scheme::https, "server");
    serve(first);
    serve(second);
    ClientSettings to_first = morvane_test::test_settings().client;
    to_first.connect_to = {first.route(host)};
    to_first.ca_file = morvane_test::test_ca_file();
    ClientSettings to_second = to_first;
    to_second.connect_to = {second.route(host)};
    ClientSettings other_ca = to_first;
    other_ca.ca_file = std::string(MORVANE_TEST_CERTS) + "/hosts-ca.pem";  // not the server's

    Engine engine;
    Client one(engine, "morvane-test", to_first);
    Client another(engine, "morvane-test", to_first);
    Client elsewhere(engine, "morvane-test", to_second);
    Client distrusting(engine, "morvane-test", other_ca);
    Request request;
    request.url = url;
    for (Client* client : {&one, &another, &elsewhere, &one}) {
        const auto answer = client->send(request);
        ASSERT_TRUE(answer.has_value()) << answer.error().text;
        EXPECT_EQ(answer->body, "answer");
    }
    EXPECT_EQ(first.requests().size(), 3u);
    EXPECT_EQ(first.connections(), 1u);
    EXPECT_EQ(second.requests().size(), 1u);

    const auto refused = distrusting.send(request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(text::ascii_lowered(refused.error().text).find("certificate"), std::string::npos)
        << refused.error().text;
    EXPECT_EQ(first.requests().size(), 3u);
}

}  // namespace
}  // namespace morvane::platform::http
