// WinHTTP sessions and the proxies of the environment (see http_winhttp.hpp).

#include <string>
#include <utility>

#include "platform/http/http_exchange.hpp"
#include "platform/http/http_winhttp.hpp"
#include "platform/win32.hpp"

namespace morvane::platform::http::winhttp {
namespace {

Result<Proxy> parse_proxy(const std::string& text) {
    const bool has_scheme = text.find("://") != std::string::npos;
    const auto parsed = uri::parse(has_scheme ? text : "http://" + text);
    if (!parsed || parsed->host.empty()) {
        return make_error("malformed proxy address");
    }
    if (parsed->scheme != "http") {
        return make_error("unsupported proxy scheme " + parsed->scheme);
    }
    Proxy proxy;
    // libcurl's default proxy port.
    proxy.port = parsed->port.empty() ? "1080" : parsed->port;
    proxy.host = parsed->host;
    if (parsed->userinfo) {
        // The split is at the first colon and comes before decoding, so an escaped colon stays in
        // its part: "a%3Ab:c" gives user "a:b" and password "c". Without a colon the whole text is
        // the user and the password stays unset.
        const auto colon = parsed->userinfo->find(':');
        proxy.user = uri::percent_decode(parsed->userinfo->substr(0, colon));
        if (colon != std::string::npos) {
            proxy.password = uri::percent_decode(parsed->userinfo->substr(colon + 1));
        }
    }
    return proxy;
}

}  // namespace

std::string host_name(const std::string& host) {
    // "[::1]" becomes "::1". The size test comes first because front() and back() need a non-empty
    // string.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return uri::percent_decode(host);
}

// Nothing when the number is above 65535. The fallback is for empty text only: "0" gives port 0.
std::optional<INTERNET_PORT> port_number(const std::string& digits, INTERNET_PORT fallback) {
    if (digits.empty()) {
        return fallback;
    }
    unsigned long value = 0;
    for (const char c : digits) {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Checked after each digit, so value is at most 65535 before the next multiplication and a
        // long run of digits can't overflow it.
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<INTERNET_PORT>(value);
}

Result<Route> route_to(const uri::Uri& address, const std::string& host, INTERNET_PORT port) {
    Route route{Peer{host, std::to_string(port), false}, std::nullopt};
    if (const std::string named = proxy_for(address); !named.empty()) {
        auto parsed = parse_proxy(named);
        if (!parsed) {
            return std::move(parsed.error());
        }
        route.proxy = std::move(*parsed);
        // The peer gets the bare host name, while route.proxy keeps the host as parsed, which
        // Sessions joins with the port.
        route.peer = Peer{host_name(route.proxy->host), route.proxy->port, true};
    }
    return route;
}

bool answer_proxy_challenge(HINTERNET handle, const std::optional<Proxy>& proxy) {
    DWORD status = 0;
    DWORD size = sizeof status;
    DWORD schemes = 0;
    DWORD first = 0;
    DWORD target = 0;
    // The tests run in this order because WinHttpQueryAuthSchemes is meant for a request that was
    // answered with 401 or 407. No state is kept between calls: another such 407 gives true again,
    // so it is up to the caller to limit the resends.
    if (!proxy || !proxy->user ||
        !WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX) ||
        status != HTTP_STATUS_PROXY_AUTH_REQ ||
        !WinHttpQueryAuthSchemes(handle, &schemes, &first, &target) ||
        (schemes & WINHTTP_AUTH_SCHEME_BASIC) == 0) {
        return false;
    }
    const std::wstring user = win32::widen(*proxy->user);
    const std::wstring password = win32::widen(proxy->password.value_or(""));
    return WinHttpSetCredentials(handle, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                 user.c_str(), password.c_str(), nullptr);
}

std::string Sessions::key(const std::optional<Proxy>& proxy, const std::string& host,
                          INTERNET_PORT port) {
    // For example "example.org:443" directly, and "proxy.local:3128 example.org:443" through a
    // proxy.
    const std::string target = host + ":" + std::to_string(port);
    return proxy ? proxy->host + ":" + proxy->port + " " + target : target;
}

Result<HINTERNET> Sessions::connection(const std::optional<Proxy>& proxy, const std::string& host,
                                       INTERNET_PORT port) {
    const std::string found_key = key(proxy, host, port);
    // Inserts an empty Session when the key is new; the handle tests below then open what is
    // missing.
    Session& session = sessions_[found_key];
    if (!session.handle) {
        const std::string proxy_server = proxy ? proxy->host + ":" + proxy->port : std::string();
        const std::wstring server = win32::widen(proxy_server);
        session.handle.reset(WinHttpOpen(
            user_agent_.c_str(),
            proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
            proxy ? server.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session.handle) {
            // Read before the erase and the building of the message, which could change the last
            // error. The erase also ends the life of `session`, so it must not be used after it.
            const DWORD code = GetLastError();
            sessions_.erase(found_key);
            return make_error("the HTTP client could not be created: " +
                              win32::error_text(code, L"winhttp.dll"));
        }
        // A redirect answer is handed back as it is, instead of WinHTTP following it by itself.
        DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(session.handle.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never,
                         sizeof never);
    }
    // Tested apart from the session handle: when connecting fails, the opened session stays in the
    // map and the next call only tries WinHttpConnect again.
    if (!session.connection) {
        const std::wstring wide_host = win32::widen(host);
        session.connection.reset(WinHttpConnect(session.handle.get(), wide_host.c_str(), port, 0));
        if (!session.connection) {
            return make_error(win32::error_text(GetLastError(), L"winhttp.dll"));
        }
    }
    // The handle is lent: the Session still owns it, and it is closed by drop() for this target or
    // when the Sessions object is destroyed.
    return session.connection.get();
}

void Sessions::drop(const std::optional<Proxy>& proxy, const std::string& host,
                    INTERNET_PORT port) {
    // Does nothing when no session has this key. Otherwise a handle that connection() returned for
    // the target must not be used any more.
    sessions_.erase(key(proxy, host, port));
}

}  // namespace morvane::platform::http::winhttp
