// A loopback HTTPS server that answers with whatever bytes a test gives it, framing errors
// included: a Content-Length that does not match the body, garbage instead of a status line, a
// header line too long for any client.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace morvane_test {

// One request as the raw server read it.
struct RawRequest {
    std::string method;
    std::string target;
    std::string head;    // the request line and header lines as read, each ended by CRLF
    int connection = 0;  // which connection it came on: 1 for the first accepted, and so on
};

// What the server sends for a request.
struct RawAnswer {
    // Sent in order, each piece in TLS records of its own, all of them at once (in one send), so
    // that the client finds them all waiting when it has read the first.
    std::vector<std::string> pieces;
    bool close = false;  // the connection is closed after the answer (else read on)
    // With `close`: TLS's close_notify is sent before the connection closes; else it is closed
    // abruptly, as many servers do.
    bool close_notify = true;
};

// Reads requests (their heads: GET and HEAD have no body) and answers each with what `answer`
// returns for it, on 127.0.0.1 (or, where the program is routed by the hosts file, on port 443
// of the host name's address), presenting the test server's certificate. Each connection is
// served on a thread of its own; a request is on record before it is answered.
class RawServer {
  public:
    using Answer = std::function<RawAnswer(const RawRequest&)>;

    explicit RawServer(Answer answer);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    // Starts serving as the server of a host name; throws when it cannot (so the test fails).
    void start(const std::string& host);
    // A connect-to entry that sends host:443 to this server.
    std::string route(const std::string& host) const;
    std::vector<RawRequest> requests() const;

  private:
    void serve();
    void handle(int client, int connection);

    struct TlsDeleter {
        void operator()(ssl_ctx_st* context) const;
    };

    Answer answer_;
    std::unique_ptr<ssl_ctx_st, TlsDeleter> tls_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<RawRequest> seen_;
};

}  // namespace morvane_test
