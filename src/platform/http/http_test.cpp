// The HTTP client as it must behave on both platforms. Each request goes through the probe program
// (tests/http_probe_main.cpp): the Linux build's, or, when the tests drive the Windows build (see
// loopback.hpp), the Windows build's under Wine.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "compress.hpp"
#include "loopback.hpp"
#include "probe.hpp"
#include "tunnel_proxy.hpp"

namespace {

using morvane_test::LoopbackServer;
using morvane_test::TunnelProxy;

const std::string kList = R"({"client":["alpha"],"both":["beta"]})";

using Outcome = morvane_test::ProbeOutcome;
using morvane_test::run_probe;

class HttpClient : public ::testing::Test {
  protected:
    void SetUp() override {
        lists.http().Get(R"(/(?:[a-z]+/)*list\.json)",
                         [](const httplib::Request&, httplib::Response& res) {
                             res.set_content(kList, "application/json");
                         });
        // Holds the answer back until released (at most 30 s).
        lists.http().Get("/held", [this](const httplib::Request&, httplib::Response& res) {
            for (int i = 0; i < 3000 && !released; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            res.set_content("[]", "application/json");
        });
        lists.http().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Seen-Agent", req.get_header_value("User-Agent"));
            res.set_header("X-Seen-Test", req.get_header_value("X-Test"));
            res.set_content(req.method + " " + req.target, "text/plain");
        });
        lists.http().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const int left = std::stoi(req.matches[1]);
            if (left == 0) {
                res.set_content(kList, "application/json");
            } else {
                res.set_redirect("/hop/" + std::to_string(left - 1), left % 2 ? 302 : 307);
            }
        });
        lists.http().Get(R"(/(?:[a-z]+/)*go)",
                         [](const httplib::Request& req, httplib::Response& res) {
                             res.status = 301;
                             res.set_header("Location", req.get_param_value("to"));
                             res.set_content("moved", "text/plain");
                         });
        // Packed only for a client that asks for it, as servers do.
        lists.http().Get("/gzip", [](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("Accept-Encoding").find("gzip") == std::string::npos) {
                res.set_content(kList, "application/json");
                return;
            }
            res.set_header("Content-Encoding", "gzip");
            res.set_content(morvane_test::compress(kList, 15 + 16), "application/json");
        });
        lists.http().Get("/deflate", [](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("Accept-Encoding").find("deflate") == std::string::npos) {
                res.set_content(kList, "application/json");
                return;
            }
            res.set_header("Content-Encoding", "deflate");
            res.set_content(morvane_test::compress(kList, 15), "application/json");
        });
        // Packed whatever the client asks for, as some servers do.
        lists.http().Get("/always-gzip", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Encoding", "gzip");
            res.set_content(morvane_test::compress(kList, 15 + 16), "application/json");
        });
        lists.http().Get("/drop", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(100, "application/json",
                                     [](size_t, size_t, httplib::DataSink& sink) {
                                         sink.write("[1,2", 4);
                                         return false;  // closes the connection part-way
                                     });
        });
        lists.http().Get("/stall", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                100, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
                    if (offset == 0) {
                        sink.write("[1,", 3);
                        return true;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
                    return false;
                });
        });
        other.http().Get("/list.json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kList, "application/json");
        });
        lists.start("lists.test");
        other.start("other.test");
    }

    std::vector<Outcome> run(const std::vector<std::string>& args,
                             const std::vector<std::string>& environment = {}) {
        return run_probe(
            args, {lists.route("lists.test"), other.route("other.test"), lists.route("wrong.test")},
            environment);
    }

    std::atomic<bool> released{false};  // for /held
    LoopbackServer lists;
    LoopbackServer other;
};

TEST_F(HttpClient, SendsGetAndHeadWithTheHeadersAndUserAgent) {
    auto outcomes = run({"--header", "X-Test: one two", "GET", "https://lists.test/echo?q=1",
                         "HEAD", "https://lists.test/echo"});
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].error, "");
    EXPECT_EQ(outcomes[0].status, 200);
    EXPECT_EQ(outcomes[0].body, "GET /echo?q=1");
    EXPECT_EQ(outcomes[0].final_url, "https://lists.test/echo?q=1");
    EXPECT_EQ(outcomes[0].header("X-Seen-Agent"), "morvane-probe/1");
    EXPECT_EQ(outcomes[0].header("X-Seen-Test"), "one two");
    EXPECT_EQ(outcomes[1].error, "");
    EXPECT_EQ(outcomes[1].status, 200);
    EXPECT_EQ(outcomes[1].body, "");
    const auto seen = lists.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "HEAD");
}

TEST_F(HttpClient, FollowsTenRedirectsButNotEleven) {
    auto outcomes = run({"GET", "https://lists.test/hop/10", "GET", "https://lists.test/hop/11"});
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].error, "");
    EXPECT_EQ(outcomes[0].body, kList);
    EXPECT_EQ(outcomes[0].final_url, "https://lists.test/hop/0");
    EXPECT_EQ(outcomes[1].error, "GET https://lists.test/hop/1: stopped after 10 redirects");
    EXPECT_EQ(outcomes[1].kind, "permanent");
    EXPECT_EQ(lists.requests().size(), 11u + 11u);
}

TEST_F(HttpClient, ResolvesRedirectsAndGivesTheSinkOnlyTheFinalAnswer) {
    auto outcomes = run({"--sink", "GET", "https://lists.test/go?to=https%3A//other.test/list.json",
                         "GET", "https://lists.test/a/b/go?to=../c/list.json%23part", "GET",
                         "https://lists.test/go?to=//other.test/list.json"});
    ASSERT_EQ(outcomes.size(), 3u);
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.body, kList);
        EXPECT_EQ(outcome.begun.size(), 1u);
    }
    EXPECT_EQ(outcomes[0].final_url, "https://other.test/list.json");
    EXPECT_EQ(outcomes[0].begun.at(0),
              (std::pair<long, std::string>(200, "https://other.test/list.json")));
    EXPECT_EQ(outcomes[1].final_url, "https://lists.test/a/c/list.json");
    EXPECT_EQ(outcomes[2].final_url, "https://other.test/list.json");
}

TEST_F(HttpClient, RequestsOnlyHttpAndHttps) {
    auto outcomes = run({"GET", "ftp://user:hunter2@lists.test/list.json", "GET",
                         "file:///etc/passwd", "GET", "https://lists.test/go?to=file:///etc/passwd",
                         "GET", "https://lists.test/go?to=http://host%3Aport/x"});
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes[0].error,
              "GET ftp://user:***@lists.test/list.json: unsupported protocol scheme");
    EXPECT_EQ(outcomes[1].error, "GET file:///etc/passwd: unsupported protocol scheme");
    EXPECT_EQ(outcomes[2].error, "GET file:///etc/passwd: unsupported protocol scheme");
    EXPECT_EQ(outcomes[3].error,
              "GET https://lists.test/go?to=http://host%3Aport/x: malformed redirect address");
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.kind, "permanent");
    }
}

TEST_F(HttpClient, UnpacksGzipAndDeflateOnlyWhenAskedTo) {
    auto outcomes = run({"GET", "https://lists.test/gzip", "GET", "https://lists.test/deflate",
                         "GET", "https://lists.test/always-gzip"});
    ASSERT_EQ(outcomes.size(), 3u);
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.body, kList);
    }
    auto plain = run({"--no-compression", "GET", "https://lists.test/echo", "GET",
                      "https://lists.test/always-gzip"});
    ASSERT_EQ(plain.size(), 2u);
    // Not asked to unpack: the body as it came.
    EXPECT_EQ(plain[1].error, "");
    EXPECT_EQ(plain[1].body.substr(0, 1), "\x1f");  // gzip's first byte (the probe prints JSON)
    EXPECT_EQ(plain[1].body.find("alpha"), std::string::npos);
    const auto seen = lists.requests();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[3].headers.count("Accept-Encoding"), 0u);
    for (size_t i = 0; i < 3; ++i) {
        const auto asked = seen[i].headers.find("Accept-Encoding");
        ASSERT_NE(asked, seen[i].headers.end());
        EXPECT_NE(asked->second.find("gzip"), std::string::npos);
        EXPECT_NE(asked->second.find("deflate"), std::string::npos);
    }
}

TEST_F(HttpClient, KeepsOneConnectionPerHostForTheWholeRun) {
    auto outcomes = run({"GET", "https://lists.test/list.json", "HEAD", "https://lists.test/echo",
                         "GET", "https://other.test/list.json", "GET", "https://lists.test/hop/2",
                         "GET", "https://other.test/list.json"});
    ASSERT_EQ(outcomes.size(), 5u);
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.error, "");
    }
    EXPECT_EQ(lists.requests().size(), 5u);
    EXPECT_EQ(lists.connections(), 1u);
    EXPECT_EQ(other.connections(), 1u);
}

TEST_F(HttpClient, SendsTheAddressCredentialsAsBasicAuthentication) {
    auto outcomes = run({"GET", "https://user:secret@lists.test/echo"});
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].error, "");
    const auto seen = lists.requests();
    ASSERT_EQ(seen.size(), 1u);
    const auto found = seen[0].headers.find("Authorization");
    ASSERT_NE(found, seen[0].headers.end());
    EXPECT_EQ(found->second, "Basic dXNlcjpzZWNyZXQ=");
}

TEST_F(HttpClient, ConnectionFailuresDropsAndStallsAreTransient) {
    auto outcomes = run({"GET", "https://127.0.0.1:1/x", "GET", "https://lists.test/drop", "GET",
                         "https://lists.test/stall"},
                        {"MORVANE_TEST_STALL_S=1"});
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].error.rfind("GET https://127.0.0.1:1/x: Failed to connect to 127.0.0.1 "
                                      "port 1 after ",
                                      0),
              0u)
        << outcomes[0].error;
    // In the same words on both backends (Schannel reports a failed read).
    EXPECT_EQ(outcomes[1].error,
              "GET https://lists.test/drop: transfer closed with 96 bytes remaining to read");
    EXPECT_EQ(outcomes[2].error,
              "GET https://lists.test/stall: Operation too slow. Less than 1024 bytes/sec "
              "transferred the last 1 seconds");
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.kind, "transient") << outcome.error;
    }
}

// A listener whose queue of connections is full and never taken: the system drops further
// connection requests, so connecting to it hangs until the client gives up.
class FullListener {
  public:
    FullListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 0) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("full listener: cannot listen");
        }
        port_ = ntohs(address.sin_port);
        for (int i = 0; i < 2; ++i) {  // a queue of 0 still holds one
            const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(client, reinterpret_cast<sockaddr*>(&address), length);
            clients_.push_back(client);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~FullListener() {
        for (const int client : clients_) {
            close(client);
        }
        close(listener_);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    int port() const { return port_; }

  private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> clients_;
};

TEST_F(HttpClient, GivesUpConnectingAfterTheConnectTimeOut) {
    FullListener full;
    const std::string address = "http://127.0.0.1:" + std::to_string(full.port()) + "/x";
    auto outcomes = run({"GET", address}, {"MORVANE_TEST_CONNECT_TIMEOUT_MS=1500"});
    ASSERT_EQ(outcomes.size(), 1u);
    const std::string& error = outcomes[0].error;
    const std::string start =
        "GET " + address + ": Failed to connect to 127.0.0.1 port " + std::to_string(full.port());
    const std::string end = " ms: Timeout was reached";
    // libcurl words the same time-out otherwise when it ends before the connect attempt is
    // under way (seen on a loaded machine, under AddressSanitizer).
    const std::string early = "GET " + address + ": Connection timeout after ";
    if (error.rfind(early, 0) != 0) {
        EXPECT_EQ(error.rfind(start + " after ", 0), 0u) << error;
        EXPECT_TRUE(error.size() > end.size() && error.substr(error.size() - end.size()) == end)
            << error;
    }
    EXPECT_EQ(outcomes[0].kind, "transient");
}

// A cancelled request ends at once whatever it waits for: the TLS handshake (a listener that
// never speaks), an answer's headers, the rest of its body.
TEST_F(HttpClient, ACancelledRequestEndsInEveryPhase) {
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(silent, 16), 0);  // connections complete in the backlog, never accepted
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    const std::vector<std::string> addresses = {
        "https://127.0.0.1:" + port + "/x", "http://127.0.0.1:" + port + "/x",
        "https://lists.test/held", "https://lists.test/stall"};
    std::vector<std::string> args = {"--cancel-after", "300"};
    for (const auto& url : addresses) {
        args.push_back("GET");
        args.push_back(url);
    }
    auto outcomes = run(args, {"MORVANE_TEST_STALL_S=30"});
    released = true;
    close(silent);
    ASSERT_EQ(outcomes.size(), addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
        SCOPED_TRACE(addresses[i]);
        EXPECT_EQ(outcomes[i].error, "GET " + addresses[i] + ": cancelled");
        EXPECT_GE(outcomes[i].after_cancel_ms, 0);
        EXPECT_LT(outcomes[i].after_cancel_ms, 500);
    }
}

// Signed by a CA the client is not given: refused before any request, on both backends (with the
// test CA file given, as to every test program, libcurl checks the chain itself under Wine too).
TEST_F(HttpClient, RefusesACertificateFromAnUnknownCa) {
    LoopbackServer untrusted(LoopbackServer::Scheme::https, "untrusted");
    untrusted.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kList, "application/json");
    });
    untrusted.start();
    const auto outcomes = morvane_test::run_probe({"GET", "https://trusted.morvane.test/list.json"},
                                                  {untrusted.route("trusted.morvane.test")});
    ASSERT_EQ(outcomes.size(), 1u);
    // In the words of the platform's TLS library.
    EXPECT_EQ(outcomes[0].error,
              "GET https://trusted.morvane.test/list.json: " +
                  std::string(morvane_test::windows_build_under_wine()
                                  ? "schannel: CertGetCertificateChain trust error "
                                    "CERT_TRUST_IS_PARTIAL_CHAIN"
                                  : "SSL certificate problem: unable to get local issuer "
                                    "certificate"));
    EXPECT_EQ(outcomes[0].kind, "permanent") << outcomes[0].error;
    EXPECT_EQ(untrusted.requests().size(), 0u);
}

TEST_F(HttpClient, RefusesACertificateForAnotherName) {
    auto outcomes = run({"GET", "https://wrong.test/list.json"});
    ASSERT_EQ(outcomes.size(), 1u);
    // In the words of the platform's TLS library.
    EXPECT_EQ(outcomes[0].error,
              "GET https://wrong.test/list.json: " + morvane_test::wrong_name_error());
    EXPECT_EQ(outcomes[0].kind, "permanent") << outcomes[0].error;
    EXPECT_EQ(lists.requests().size(), 0u);
}

// A plain HTTP proxy named by the environment gets the request in absolute form; no_proxy
// names hosts reached directly.
TEST(HttpProxy, UsesTheProxyOfTheEnvironment) {
    LoopbackServer proxy(LoopbackServer::Scheme::http);
    proxy.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kList, "application/json");
    });
    proxy.start();
    LoopbackServer direct(LoopbackServer::Scheme::http);
    direct.http().Get("/list.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("direct", "text/plain");
    });
    direct.start();
    const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.port());
    const std::string direct_address = direct.base() + "/list.json";
    struct Case {
        std::vector<std::string> environment;
        std::string address;
        std::string body;
        std::string proxy_saw;         // empty: nothing
        std::string credentials = "";  // the Proxy-Authorization the proxy saw
    };
    std::vector<Case> cases = {
        {.environment = {"http_proxy=http://" + proxy_address},
         .address = "http://proxied.test/list.json",
         .body = kList,
         .proxy_saw = "http://proxied.test/list.json"},
        {.environment = {"HTTP_PROXY=" + proxy_address},
         .address = "http://proxied.test/a?b=c",
         .body = kList,
         .proxy_saw = "http://proxied.test/a?b=c"},
        {.environment = {"http_proxy=http://" + proxy_address, "no_proxy=other.test, 127.0.0.1"},
         .address = direct_address,
         .body = "direct",
         .proxy_saw = ""},
        {.environment = {"ALL_PROXY=http://" + proxy_address, "NO_PROXY=*"},
         .address = direct_address,
         .body = "direct",
         .proxy_saw = ""},
        {.environment = {"http_proxy=http://" + proxy_address, "no_proxy=127.0.0.0/8"},
         .address = direct_address,
         .body = "direct",
         .proxy_saw = ""},
        {.environment = {"http_proxy=http://u:p%40ss@" + proxy_address},
         .address = "http://proxied.test/list.json",
         .body = kList,
         .proxy_saw = "http://proxied.test/list.json",
         .credentials = "Basic dTpwQHNz"},
    };
    if (!morvane_test::windows_build_under_wine()) {
        // Not on Windows, where the environment's names fold case: HTTP_PROXY is http_proxy.
        cases.push_back({.environment = {"HTTP_PROXY=" + proxy_address, "REQUEST_METHOD=GET"},
                         .address = direct_address,
                         .body = "direct",
                         .proxy_saw = ""});
    }
    size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto outcomes = run_probe({"GET", c.address}, {}, c.environment);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].error, "");
        EXPECT_EQ(outcomes[0].body, c.body);
        const auto seen = proxy.requests();
        if (c.proxy_saw.empty()) {
            EXPECT_EQ(seen.size(), before);
        } else {
            ASSERT_EQ(seen.size(), before + 1);
            // The default port may be written out.
            std::string target = seen.back().target;
            if (const auto port = target.find(":80/"); port != std::string::npos) {
                target.erase(port, 3);
            }
            EXPECT_EQ(target, c.proxy_saw);
            const auto credentials = seen.back().headers.find("Proxy-Authorization");
            EXPECT_EQ(credentials == seen.back().headers.end() ? "" : credentials->second,
                      c.credentials);
        }
        before = seen.size();
    }
}

// https through a plain HTTP proxy named by the environment: a CONNECT tunnel to the host, with
// the proxy's credentials when it asks for them; no_proxy names hosts reached directly.
TEST(HttpProxy, TunnelsHttpsThroughTheProxyOfTheEnvironment) {
    LoopbackServer server;
    server.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kList, "application/json");
    });
    server.start();
    LoopbackServer direct;
    direct.http().Get("/list.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("direct", "text/plain");
    });
    direct.start("lists.test");
    TunnelProxy proxy(server.port());
    proxy.require_credentials("Basic dTpwQHNz");  // u:p@ss
    proxy.start();
    TunnelProxy open(server.port());
    open.start();
    const std::string dead = "http://127.0.0.1:" + std::to_string(morvane_test::unused_port());
    const std::string with_user = "http://u:p%40ss@" + proxy.address().substr(7);
    struct Case {
        std::vector<std::string> environment;
        TunnelProxy* through;  // nullptr: reached directly
        std::string body;
    };
    const std::vector<Case> cases = {
        {{"https_proxy=" + open.address()}, &open, kList},
        {{"HTTPS_PROXY=" + open.address()}, &open, kList},
        {{"https_proxy=" + with_user}, &proxy, kList},
        {{"https_proxy=" + dead, "no_proxy=other.test,lists.test"}, nullptr, "direct"},
        {{"all_proxy=" + dead, "no_proxy=.test"}, nullptr, "direct"},
        {{"HTTPS_PROXY=" + dead, "NO_PROXY=*"}, nullptr, "direct"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment[0]);
        const size_t before = server.requests().size();
        // Routed only when reached directly: through the proxy only the proxy knows the way.
        auto outcomes =
            run_probe({"GET", "https://lists.test/list.json"},
                      c.through == nullptr ? std::vector<std::string>{direct.route("lists.test")}
                                           : std::vector<std::string>{},
                      c.environment);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].error, "");
        EXPECT_EQ(outcomes[0].status, 200);
        EXPECT_EQ(outcomes[0].body, c.body);
        if (c.through == nullptr) {
            continue;
        }
        const auto lines = c.through->request_lines();
        ASSERT_FALSE(lines.empty());
        for (const auto& line : lines) {
            EXPECT_EQ(line, "CONNECT lists.test:443 HTTP/1.1");
        }
        if (c.through == &proxy) {
            EXPECT_EQ(proxy.credentials().back(), "Basic dTpwQHNz");
        }
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), before + 1);
        // Inside the tunnel the request names only the path.
        EXPECT_EQ(seen.back().target, "/list.json");
    }
    EXPECT_EQ(direct.requests().size(), 3u);
}

// Through a proxy each host gets a tunnel of its own: one CONNECT per host, and every request
// goes inside the tunnel to its own host.
TEST(HttpProxy, TunnelsToEachHostApart) {
    LoopbackServer server;
    server.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kList, "application/json");
    });
    server.start();
    TunnelProxy proxy(server.port());
    proxy.start();
    const std::vector<std::string> hosts = {"lists.test", "other.test", "files.test"};
    std::vector<std::string> requests;
    for (const auto& host : hosts) {
        requests.insert(requests.end(), {"GET", "https://" + host + "/list.json"});
    }
    auto outcomes = run_probe(requests, {}, {"https_proxy=" + proxy.address()});
    ASSERT_EQ(outcomes.size(), hosts.size());
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.body, kList);
    }
    auto lines = proxy.request_lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"CONNECT files.test:443 HTTP/1.1",
                                               "CONNECT lists.test:443 HTTP/1.1",
                                               "CONNECT other.test:443 HTTP/1.1"}));
    const auto tunnels = proxy.tunnels();
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), hosts.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        const auto tunnel = tunnels.find(seen[i].remote_port);
        ASSERT_NE(tunnel, tunnels.end()) << hosts[i];
        EXPECT_EQ(tunnel->second, "CONNECT " + hosts[i] + ":443 HTTP/1.1");
    }
}

}  // namespace
