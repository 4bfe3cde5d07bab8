// Inside the HTTP client: the one proxy rule of its own, which http_curl.cpp applies. Not for use
// outside the platform layer.
#pragma once

#include <functional>
#include <string>

#include "platform/http/uri.hpp"

namespace morvane::platform::http {

// Reads an environment variable; nullptr when unset.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The proxy the environment names that libcurl, which finds the others itself (no_proxy
// included), leaves out: HTTP_PROXY for an http address while http_proxy is unset, unless
// REQUEST_METHOD is set (a CGI program's HTTP_PROXY may come from a request's Proxy header).
// Empty when there is none; the value as written, surrounding white space aside.
std::string proxy_libcurl_leaves_out(const uri::Uri& address, const EnvironmentLookup& lookup);
std::string proxy_libcurl_leaves_out(const uri::Uri& address);  // the process's environment

}  // namespace morvane::platform::http
