// Inside the HTTP client: what its redirect loop (http_common.cpp) and its exchanges over libcurl
// (http_curl.cpp) share. Not for use outside the platform layer.
//
// Client::send checks each address, resolves redirects and keeps the body; Client::exchange
// sends one request to one address:
//  - it sends `hop.method` to `hop.url` with `hop.headers`, the client's User-Agent and the
//    environment's proxy and, when `hop.accept_compressed`, asks for gzip and deflate and unpacks
//    them;
//  - it never follows a redirect itself;
//  - it calls sink.begin() once with the final answer's status and headers (after any interim
//    1xx answer and a proxy's CONNECT answer), before any sink.write(), also when there is no
//    body; then sink.write() for each piece of the unpacked body. An error from either aborts the
//    transfer;
//  - it returns nothing on success, else the cause (without method and address, which the caller
//    adds) and its kind: connection failures, resets, time-outs and stalls are transient. After
//    an abort by the sink any error will do: the caller reports the sink's;
//  - a connection whose answer was broken (more or fewer bytes than announced, a body that cannot
//    be unpacked, a protocol error, a header too large: "answer header too large") is closed,
//    never reused; a request answered with a protocol error (garbage, nothing, a reset) on a
//    reused connection is sent once more on a new one, when nothing was given to the sink yet.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/http/uri.hpp"

namespace morvane::platform::http {

struct Client::Hop {
    Method method = Method::get;
    std::string url;   // absolute, scheme http or https, as sent
    uri::Uri address;  // `url` parsed
    const std::vector<Header>& headers;
    bool accept_compressed = true;
    // When set and it becomes true, the exchange ends within 100 ms, whatever phase it is in
    // (name resolution, connect, TLS, waiting for the answer, its body), with "cancelled".
    const std::atomic<bool>* cancel = nullptr;
};

constexpr long kStallBytesPerSecond = 1024;

// The redirect target named by a Location header, resolved against the address that answered
// (RFC 3986, section 5.2, without the fragment); nullopt when the value is not a URI reference.
std::optional<std::string> redirect_target(std::string_view current, std::string_view location);

// Reads an environment variable; nullptr when unset.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The proxy the environment names that libcurl, which finds the others itself (no_proxy
// included), leaves out: HTTP_PROXY for an http address while http_proxy is unset, unless
// REQUEST_METHOD is set (a CGI program's HTTP_PROXY may come from a request's Proxy header).
// Empty when there is none; the value as written, surrounding white space aside.
std::string proxy_libcurl_leaves_out(const uri::Uri& address, const EnvironmentLookup& lookup);
std::string proxy_libcurl_leaves_out(const uri::Uri& address);  // the process's environment

}  // namespace morvane::platform::http
