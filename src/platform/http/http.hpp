// HTTP(S) client of the platform layer.
//
// One `Engine` carries every request of a run: one transfer engine with one connection cache,
// whose connections are kept alive and reused across requests and clients, HTTP/2 streams to a
// host sharing one connection. A `Client` per role and thread (catalogue and mod lists, file
// downloads) sends through it, one request at a time. Only http and https addresses are ever
// requested, on the first request and on every redirect. Redirects are followed up to 10 in a
// row; an 11th fails. Proxies come from the environment (http_proxy, https_proxy, no_proxy and
// their upper-case forms). Compressed answers are unpacked. There is no overall time-out, but
// connecting gives up after 30 s and a transfer that receives less than 1 KiB/s over 60 s counts
// as stalled and fails.
//
// libcurl carries the requests on every platform (http_curl.cpp), with OpenSSL and the system's
// CA bundle on Linux and Schannel and the Windows certificate store on Windows. Nothing outside
// this layer sees libcurl's types.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace morvane::platform::http {

struct Header {
    std::string name;
    std::string value;
};

enum class Method { get, head };

// The method's name as sent on the request line.
const char* method_name(Method method);

struct Request {
    Method method = Method::get;
    std::string url;                // absolute http(s) address, already normalised
    std::vector<Header> headers;    // besides User-Agent, which the client sets
    bool accept_compressed = true;  // ask for gzip/deflate and unpack them
    // When set and true, the transfer (and any wait before a retry) stops as soon as possible and
    // fails with "cancelled".
    const std::atomic<bool>* cancel = nullptr;
};

struct Response {
    long status = 0;
    std::vector<Header> headers;  // of the final answer, in arrival order
    std::string final_url;        // the address the last redirect reached
    std::string body;             // filled only when no sink is given
    // When the request of the final answer went out, its connection made (after connecting and
    // any TLS handshake): about when the server met it.
    std::chrono::steady_clock::time_point sent{};

    // The first header with this name (ASCII case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
    // The announced body length (Content-Length), if any.
    std::optional<std::uint64_t> content_length() const;
};

// Receives the body of the final (non-redirect) answer as it arrives.
class BodySink {
  public:
    virtual ~BodySink() = default;
    // Called once when the final answer's status line and headers are in, before any body byte.
    // An error aborts the transfer and becomes the request's error.
    virtual Result<void> begin(const Response& head) = 0;
    // Called for each piece of the body. An error aborts the transfer.
    virtual Result<void> write(std::string_view bytes) = 0;
    // The body of the last answer as far as the sink keeps it (the retries read the wait a 429
    // answer asks for from it); empty by default.
    virtual std::string_view kept() const { return {}; }
};

// How a client connects. The program keeps the defaults; tests route the requests to loopback
// servers and shorten the time-outs.
struct ClientSettings {
    // "host:port:connect-host:connect-port" entries: a request for host:port connects to the
    // other address instead.
    std::vector<std::string> connect_to;
    // Trust anchors (PEM) used instead of the system's.
    std::string ca_file;
    long connect_timeout_ms = 30'000;
    // A transfer receiving less than 1 KiB/s over this long counts as stalled.
    long stall_timeout_s = 60;
};

// The run's transfers: one libcurl multi handle, driven by a thread of its own that waits on
// every transfer at once and is woken for new work and cancels. It keeps the connections (at most
// 64 idle ones, the oldest going first), the DNS answers and the TLS sessions of every client made
// with it; clients with different settings (connect_to, ca_file) never share a connection. Made
// once per run, after GlobalInit, and gone after the last client made with it.
class Engine {
  public:
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // To be called after setting the `cancel` flag of a request in flight: its transfer stops at
    // once, whatever it waits for. (A flag set without it is seen when data moves or at the
    // transfer's next timer, within about a second.)
    void recheck_cancels();

  private:
    friend class Client;
    struct Impl;  // libcurl's multi handle and the engine's thread
    std::unique_ptr<Impl> impl_;
};

class Client {
  public:
    Client(Engine& engine, std::string user_agent, ClientSettings settings = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends one request, following redirects. On success the answer is returned whatever its
    // status. A failure to connect, a reset or stall, too many redirects, a scheme other than
    // http(s) and an error from the sink are errors; their text names the method and the address
    // (passwords written as "***") and the cause. Connection failures, resets and stalls are
    // ErrorKind::transient. The sink is called on the calling thread, while the engine goes on
    // with other transfers; a transfer whose sink falls behind by 256 KiB waits for it.
    Result<Response> send(const Request& request, BodySink* sink = nullptr);

  private:
    struct Impl;  // libcurl's easy handle
    std::unique_ptr<Impl> impl_;
};

// libcurl's process-wide set-up, for the program's whole run: created once, by the entry (or a
// test program's main), before any client and gone after the last one.
class GlobalInit {
  public:
    GlobalInit();
    ~GlobalInit();
    GlobalInit(const GlobalInit&) = delete;
    GlobalInit& operator=(const GlobalInit&) = delete;
};

// Tells whether a status code is worth retrying (408 and 5xx).
bool is_transient_status(long status);

}  // namespace morvane::platform::http
