// A small HTTP proxy on loopback for the tests of proxy settings.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvane_test {

// Listens on 127.0.0.1 and leads every connection to 127.0.0.1:`upstream_port`, whatever the
// client asks for: a CONNECT request (https through a proxy) is answered "200 Connection
// established" and tunnelled; any other request (an absolute-form request line, plain http
// through a proxy) is passed on as it came. Records the request line of each request it reads
// itself: the first of a connection, and each one after a 407.
// Serves each connection on a thread of its own, at most 16, closes one that is idle for 5 s and
// stops by itself after 60 s; the destructor stops it sooner. With required credentials, a request
// without them is answered "407 Proxy Authentication Required" (a Basic challenge) and the
// connection waits for the next one.
class TunnelProxy {
  public:
    explicit TunnelProxy(int upstream_port);
    ~TunnelProxy();
    TunnelProxy(const TunnelProxy&) = delete;
    TunnelProxy& operator=(const TunnelProxy&) = delete;

    // Starts listening; throws when it cannot (so the test fails).
    void start();
    // "http://127.0.0.1:PORT", the value for http_proxy or https_proxy.
    std::string address() const;
    std::vector<std::string> request_lines() const;
    // The Proxy-Authorization value of each request line ("" without one), in the same order.
    std::vector<std::string> credentials() const;
    // The CONNECT request line of each tunnel, by the local port of its connection upstream
    // (the port the server sees the tunnel's requests come from).
    std::map<int, std::string> tunnels() const;
    // The Proxy-Authorization value a request needs, e.g. "Basic dTpw"; call before start().
    void require_credentials(std::string value) { required_ = std::move(value); }

  private:
    void serve();
    void handle(int client);
    void relay(int a, int b);

    int upstream_port_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> credentials_;
    std::map<int, std::string> tunnels_;
    std::string required_;
};

// A port on 127.0.0.1 that nothing listens on: connecting to it is refused.
int unused_port();

}  // namespace morvane_test
