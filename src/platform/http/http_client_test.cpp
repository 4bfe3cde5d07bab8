// The HTTP client in this process against loopback servers: the certificate checks, the
// connections that the clients of one engine share, and the pause of a sink that waits.
#include "platform/http/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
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

// Takes the body until it has 1 MiB, then waits for `gate` before it takes more: its transfer
// pauses, and goes on when the gate opens.
class GatedSink final : public BodySink {
  public:
    Result<void> begin(const Response&) override {
        body.clear();
        return {};
    }
    const Signal* wait_before(std::size_t) override {
        if (open.load() || body.size() < (1u << 20)) {
            return nullptr;
        }
        ++pauses;
        {
            const std::lock_guard lock(mutex_);
            paused_ = true;
        }
        changed_.notify_all();
        return &gate;
    }
    Result<void> write(std::string_view bytes) override {
        body.append(bytes);
        return {};
    }
    void wait_until_paused() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return paused_; });
    }

    Signal gate;
    std::atomic<bool> open{false};
    std::string body;  // the engine's until the transfer ends
    int pauses = 0;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool paused_ = false;
};

// A sink that waits pauses its transfer (while other transfers go on) until its signal comes: the
// body then arrives whole, nothing lost or given twice; a paused transfer's cancel ends it at once.
TEST(HttpClientPause, ASinkThatWaitsPausesItsTransferUntilItsSignal) {
    const std::string host = "trusted.morvane.test";
    std::string served;
    for (unsigned long long i = 0; served.size() < (3u << 20); ++i) {
        served += std::to_string(i * 7919) + ",";
    }
    LoopbackServer server(Scheme::https, "server");
    server.http().Get("/big", [&served](const httplib::Request&, httplib::Response& res) {
        res.set_content(served, "application/octet-stream");
    });
    server.http().Get("/small", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("small", "text/plain");
    });
    server.start();
    ClientSettings settings = morvane_test::test_settings().client;
    settings.connect_to = {server.route(host)};
    settings.ca_file = morvane_test::test_ca_file();

    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled while paused" : "let go on");
        Engine engine;
        Client client(engine, "morvane-test", settings);
        Client other(engine, "morvane-test", settings);
        GatedSink sink;
        std::atomic<bool> cancel{false};
        Request request;
        request.url = "https://" + host + "/big";
        request.accept_compressed = false;
        request.cancel = &cancel;
        Result<Response> answer = make_error("not sent");
        std::thread sender([&] { answer = client.send(request, &sink); });
        sink.wait_until_paused();

        Request small;
        small.url = "https://" + host + "/small";
        const auto meanwhile = other.send(small);
        ASSERT_TRUE(meanwhile.has_value()) << meanwhile.error().text;
        EXPECT_EQ(meanwhile->body, "small");

        if (cancelled) {
            cancel = true;
            engine.recheck_cancels();
        } else {
            sink.open = true;
            engine.notify(sink.gate);
        }
        sender.join();
        if (cancelled) {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().text, "GET " + request.url + ": cancelled");
            continue;
        }
        ASSERT_TRUE(answer.has_value()) << answer.error().text;
        EXPECT_EQ(answer->status, 200);
        EXPECT_GE(sink.pauses, 1);
        EXPECT_TRUE(sink.body == served) << sink.body.size() << " of " << served.size();
    }
}

}  // namespace
}  // namespace morvane::platform::http
