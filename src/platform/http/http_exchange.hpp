// Inside the HTTP client: what the portable part (http_common.cpp) and the backends
// (http_curl.cpp, http_winhttp.cpp) share. Not for use outside the platform layer.
//
// Client::send (portable) checks each address, resolves redirects and keeps the body; a backend
// only implements Client::exchange, one request to one address:
//  - it sends `hop.method` to `hop.url` with `hop.headers`, the client's User-Agent, the proxy
//    `proxy_for(hop.address)` (none when that is empty) and, when `hop.accept_compressed`, asks
//    for gzip and deflate and unpacks them (itself, or with an Unpacker of http_unpack.hpp);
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

// The request target of an address as sent on the request line, the way libcurl sends it: the
// path with "." and ".." segments resolved ("/" when empty) and the query, without the fragment.
std::string request_target(const uri::Uri& address);

// Reads an environment variable; nullptr when unset.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The proxy for an address as libcurl finds it in the environment, empty for none. no_proxy (or
// NO_PROXY when the lower-case form is unset) names hosts reached directly: "*" for all, else
// host names separated by commas or white space, each matching itself and its subdomains (a
// leading "." is ignored), and IP addresses, for IPv4 also in CIDR form ("10.0.0.0/8"). The proxy
// comes from <scheme>_proxy, for schemes other than http also from the upper-case form, then
// from all_proxy and ALL_PROXY; an empty value means none. HTTP_PROXY is honoured for http too,
// unless REQUEST_METHOD is set (a CGI program's HTTP_PROXY may come from a request's Proxy
// header). The value is returned as written: "[scheme://][user:password@]host[:port]".
std::string proxy_for(const uri::Uri& address, const EnvironmentLookup& lookup);
std::string proxy_for(const uri::Uri& address);  // from the process's environment

// Whether a host (as written in an address, IPv6 literals in brackets) is named by a no_proxy
// value.
bool bypasses_proxy(std::string_view host, std::string_view no_proxy);

}  // namespace morvane::platform::http
