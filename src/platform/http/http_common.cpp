// The HTTP client's answer helpers and the proxy libcurl does not find in the environment itself.

#include <cstdint>
#include <cstdlib>

#include "platform/http/http.hpp"
#include "platform/http/http_proxy.hpp"
#include "platform/http/uri.hpp"
#include "platform/text.hpp"

namespace morvane::platform::http {
// The first match in list order wins, so a repeated header gives only its first value. An absent
// header is nullopt, while one present without a value is an empty string.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (text::equal_ignoring_case(h.name, name)) {
            return h.value;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
    const auto text = header("Content-Length");
    return text ? text::parse_decimal(*text) : std::nullopt;
}

const char* method_name(Method method) {
    return method == Method::head ? "HEAD" : "GET";
}

bool is_transient_status(long status) {
    return status == 408 || (status >= 500 && status <= 599);
}

std::string proxy_libcurl_leaves_out(const uri::Uri& address, const EnvironmentLookup& lookup) {
    // Only null counts as unset: an http_proxy set to an empty string still ends here.
    // REQUEST_METHOD marks a CGI process, where HTTP_PROXY may hold a request's Proxy header
    // rather than a setting.
    if (address.scheme != "http" || lookup("http_proxy") != nullptr ||
        lookup("REQUEST_METHOD") != nullptr) {
        return {};
    }
    const char* value = lookup("HTTP_PROXY");
    return value != nullptr ? std::string(text::trimmed(value)) : std::string();
}

std::string proxy_libcurl_leaves_out(const uri::Uri& address) {
    return proxy_libcurl_leaves_out(address, [](const char* name) { return std::getenv(name); });
}

}  // namespace morvane::platform::http
