// WinHTTP backend of the HTTP client: one session per client (and one per proxy and target
// host), one connect handle per host and port kept for the whole run (the session keeps their
// connections alive), one request handle per exchange. TLS is verified against the Windows
// certificate store. The only file of the program that sees WinHTTP.
//
// WinHTTP is used in synchronous mode. It has no rate-based time-out, so the stall rule (less
// than 1 KiB/s for the stall time) is measured here between reads, while the receive time-out,
// set to the stall time, ends a transfer on which nothing arrives at all.

#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/http/http_exchange.hpp"
#include "platform/http/http_unpack.hpp"
#include "platform/http/uri.hpp"
#include "platform/text.hpp"
#include "platform/win32.hpp"

namespace morvane::platform::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kReadSize = 64 * 1024;

struct HandleCloser {
    void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Closes the request handles of exchanges whose cancel flag has become true, from a thread of its
// own, looking every 50 ms: a synchronous WinHTTP call on a request handle (connecting, the TLS
// handshake, waiting for the answer, reading it) ends when another thread closes the handle. A
// handle is closed only while such a call is in progress on it, so that its owner never uses a
// closed handle (whose value WinHTTP may have given to another request since); between calls
// the owner looks at the flag itself. The thread runs while there is something to watch, and a
// second longer.
class CancelWatch {
  public:
    struct Entry {
        const std::atomic<bool>* cancel;
        HINTERNET handle;
        bool in_call = false;  // a blocking call on the handle is in progress
        bool closed = false;   // by the watch
    };

    // Before a blocking call on the entry's handle: false when the exchange is cancelled.
    bool enter(Entry* entry) {
        std::lock_guard lock(mutex_);
        entry->in_call = !entry->closed && !entry->cancel->load();
        return entry->in_call;
    }

    // After it: false when the watch closed the handle meanwhile.
    bool leave(Entry* entry) {
        std::lock_guard lock(mutex_);
        entry->in_call = false;
        return !entry->closed;
    }

    static CancelWatch& instance() {
        static CancelWatch watch;
        return watch;
    }

    ~CancelWatch() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void watch(Entry* entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
        if (!running_) {
            if (thread_.joinable()) {
                thread_.join();  // it has ended, or is about to
            }
            running_ = true;
            thread_ = std::thread([this] { run(); });
        }
    }

    // Stops watching an entry; true when the watch has closed its handle.
    bool forget(Entry* entry) {
        std::lock_guard lock(mutex_);
        entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
        return entry->closed;
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        auto idle_since = Clock::now();
        while (!stopping_) {
            if (entries_.empty() && Clock::now() - idle_since > std::chrono::seconds(1)) {
                break;
            }
            if (!entries_.empty()) {
                idle_since = Clock::now();
            }
            for (Entry* entry : entries_) {
                if (entry->in_call && !entry->closed && entry->cancel->load()) {
                    WinHttpCloseHandle(entry->handle);
                    entry->closed = true;
                }
            }
            wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; });
        }
        running_ = false;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Entry*> entries_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// Keeps a request handle under the cancel watch while it lives; a handle the watch closed is
// let go of, not closed again.
class Watched {
  public:
    Watched(const std::atomic<bool>* cancel, Handle& request)
        : request_(request), entry_{cancel, request.get()} {
        if (cancel != nullptr) {
            CancelWatch::instance().watch(&entry_);
        }
    }
    ~Watched() {
        if (entry_.cancel != nullptr && CancelWatch::instance().forget(&entry_)) {
            static_cast<void>(request_.release());
        }
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

    // Makes a blocking call on the handle that the cancel flag may end; nothing when the exchange
    // is cancelled (before or during the call). Keeps the call's last error.
    template <typename Call>
    std::optional<BOOL> call(Call&& blocking) {
        if (entry_.cancel == nullptr) {
            return blocking();
        }
        if (!CancelWatch::instance().enter(&entry_)) {
            return std::nullopt;
        }
        const BOOL done = blocking();
        const DWORD code = GetLastError();
        if (!CancelWatch::instance().leave(&entry_)) {
            return std::nullopt;
        }
        SetLastError(code);
        return done;
    }

  private:
    Handle& request_;
    CancelWatch::Entry entry_;
};

std::string base64(std::string_view bytes) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        if (i + 2 < bytes.size()) {
            value |= static_cast<unsigned char>(bytes[i + 2]);
        }
        text += digits[(value >> 18) & 63];
        text += digits[(value >> 12) & 63];
        text += i + 1 < bytes.size() ? digits[(value >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? digits[value & 63] : '=';
    }
    return text;
}

// A host as WinHTTP takes it: IPv6 literals without brackets, escapes decoded.
std::string host_name(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return uri::percent_decode(host);
}

// A port number of an address (digits only, or empty for the scheme's default).
std::optional<INTERNET_PORT> port_number(const std::string& digits, INTERNET_PORT fallback) {
    if (digits.empty()) {
        return fallback;
    }
    unsigned long value = 0;
    for (const char c : digits) {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<INTERNET_PORT>(value);
}

// The status and headers of the answer, in arrival order.
std::optional<Response> read_head(HINTERNET request) {
    Response head;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    head.status = static_cast<long>(status);
    size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
        return head;
    }
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
        return head;
    }
    raw.resize(size / sizeof(wchar_t));
    // Header bytes come to WinHTTP's caller widened with the system's ANSI code page.
    const std::string lines = win32::narrow(raw, win32::CodePage::ansi);
    size_t at = lines.find('\n');  // after the status line
    while (at != std::string::npos && at + 1 < lines.size()) {
        const size_t end = lines.find('\n', at + 1);
        std::string_view line = std::string_view(lines).substr(
            at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        line = text::trimmed(line);
        at = end;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            continue;
        }
        head.headers.push_back({std::string(line.substr(0, colon)),
                                std::string(text::trimmed(line.substr(colon + 1)))});
    }
    return head;
}

// A proxy as the environment names it: "[http://][user:password@]host[:port]".
struct Proxy {
    std::string host;
    std::string port;
    std::optional<std::string> user;
    std::optional<std::string> password;
};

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
        const auto colon = parsed->userinfo->find(':');
        proxy.user = uri::percent_decode(parsed->userinfo->substr(0, colon));
        if (colon != std::string::npos) {
            proxy.password = uri::percent_decode(parsed->userinfo->substr(colon + 1));
        }
    }
    return proxy;
}

// What WinHTTP reports about a failed certificate check, through the status callback.
struct SecureFailure {
    DWORD flags = 0;
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information,
                        DWORD length) {
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 &&
        information != nullptr && length >= sizeof(DWORD)) {
        reinterpret_cast<SecureFailure*>(context)->flags = *static_cast<DWORD*>(information);
    }
}

// The words libcurl uses for the same failures, so that messages read alike on every system.
Error certificate_error(DWORD flags, DWORD code, const std::string& host) {
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) {
        return make_error(
            "SSL: no alternative certificate subject name matches target host name '" + host + "'");
    }
    std::string reason;
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) {
        reason = "unable to get local issuer certificate";
    } else if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
        reason = "certificate has expired";
    } else if (flags & (WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED |
                        WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED)) {
        reason = "certificate revoked";
    } else if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) {
        reason = "unsupported certificate purpose";
    } else if (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) {
        return make_error("SSL connect error", ErrorKind::transient);
    } else {
        reason = win32::error_text(code, L"winhttp.dll");
    }
    return make_error("SSL certificate problem: " + reason);
}

// Where an exchange failed, for the words of its error.
enum class Stage { connect, receive };

struct Peer {
    std::string host;  // what is connected to: the address's host, or the proxy's
    std::string port;
    bool proxy = false;
};

// The WinHTTP error for a socket error that Wine's WinHTTP passes on as it is; others stay.
DWORD winhttp_code(DWORD code) {
    switch (code) {
        case WSAHOST_NOT_FOUND:
        case WSANO_DATA:
            code = ERROR_WINHTTP_NAME_NOT_RESOLVED;
            break;
        case WSAECONNREFUSED:
        case WSAEHOSTUNREACH:
        case WSAENETUNREACH:
            code = ERROR_WINHTTP_CANNOT_CONNECT;
            break;
        case WSAETIMEDOUT:
            code = ERROR_WINHTTP_TIMEOUT;
            break;
        case WSAECONNRESET:
        case WSAECONNABORTED:
            code = ERROR_WINHTTP_CONNECTION_ERROR;
            break;
        default:
            break;
    }
    return code;
}

// What failed in a certificate check: as the status callback reported it, else as the error
// code tells.
DWORD certificate_flags(DWORD code, const SecureFailure& secure) {
    if (secure.flags != 0) {
        return secure.flags;
    }
    return code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID
               ? WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID
           : code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID
               ? WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID
           : code == ERROR_WINHTTP_SECURE_INVALID_CA ? WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA
                                                     : 0;
}

Error transfer_error(DWORD code, Stage stage, const Peer& peer, const SecureFailure& secure,
                     const std::string& target_host, Clock::time_point started) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    code = winhttp_code(code);
    switch (code) {
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return make_error(
                (peer.proxy ? "Could not resolve proxy: " : "Could not resolve host: ") + peer.host,
                ErrorKind::transient);
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return make_error("Failed to connect to " + peer.host + " port " + peer.port +
                                  " after " + std::to_string(elapsed) +
                                  " ms: Couldn't connect to server",
                              ErrorKind::transient);
        case ERROR_WINHTTP_TIMEOUT:
            if (stage == Stage::connect) {
                return make_error("Failed to connect to " + peer.host + " port " + peer.port +
                                      " after " + std::to_string(elapsed) +
                                      " ms: Timeout was reached",
                                  ErrorKind::transient);
            }
            return make_error("Operation too slow. Less than " +
                                  std::to_string(kStallBytesPerSecond) +
                                  " bytes/sec transferred the last " +
                                  std::to_string(stall_timeout_s()) + " seconds",
                              ErrorKind::transient);
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return make_error(stage == Stage::connect ? "Send failure: Connection was reset"
                                                      : "Recv failure: Connection was reset",
                              ErrorKind::transient);
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: {
            return certificate_error(certificate_flags(code, secure), code, target_host);
        }
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return make_error("SSL connect error", ErrorKind::transient);
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return make_error("Weird server reply");
        case ERROR_WINHTTP_RESEND_REQUEST:
        case ERROR_WINHTTP_OPERATION_CANCELLED:
            return make_error(win32::error_text(code, L"winhttp.dll"), ErrorKind::transient);
        default:
            return make_error(win32::error_text(code, L"winhttp.dll"));
    }
}

// Below the stall rate for the stall time, measured over windows of one second.
class StallWatch {
  public:
    explicit StallWatch(long stall_seconds)
        : stall_(std::chrono::seconds(stall_seconds)), window_start_(Clock::now()) {}

    // Counts received bytes; true once the transfer counts as stalled.
    bool stalled_after(std::uint64_t bytes) {
        window_bytes_ += bytes;
        const auto now = Clock::now();
        const auto elapsed = now - window_start_;
        if (elapsed < std::chrono::seconds(1)) {
            return false;
        }
        const double seconds = std::chrono::duration<double>(elapsed).count();
        if (static_cast<double>(window_bytes_) / seconds < kStallBytesPerSecond) {
            if (!slow_) {
                slow_ = true;
                slow_since_ = window_start_;
            }
        } else {
            slow_ = false;
        }
        window_start_ = now;
        window_bytes_ = 0;
        return slow_ && now - slow_since_ >= stall_;
    }

  private:
    Clock::duration stall_;
    Clock::time_point window_start_;
    std::uint64_t window_bytes_ = 0;
    bool slow_ = false;  // below the rate since `slow_since_`
    Clock::time_point slow_since_;
};

bool has_body(Method method, long status) {
    return method != Method::head && status >= 200 && status != 204 && status != 304;
}

// A WinHTTP session and its connect handles. A session has one proxy setting (Wine's WinHTTP
// takes no proxy per request), and through a proxy WinHTTP may send a request inside a kept
// tunnel that leads to another host (Wine's does): so a client has one session for the hosts it
// reaches directly, and one per proxy and target host, whose tunnel leads to that host alone.
struct Session {
    Handle handle;
    std::map<std::wstring, Handle> connections;  // by "host:port"

    ~Session() { connections.clear(); }  // before the session they belong to
};

// Sets a request's options: no cookies, redirects or automatic log-on, the time-outs, the
// proxy's credentials, no tunnel kept after an https request through a proxy, and the report of
// a failed certificate check into `secure_failure`.
void set_request_options(HINTERNET handle, const std::optional<Proxy>& proxy, bool secure,
                         SecureFailure& secure_failure) {
    // Cookies, redirects and automatic Windows log-on are not for this client.
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    // A kept tunnel may be taken for a request to another host, whatever session it belongs to
    // (Wine's WinHTTP keeps the connections of all sessions in one pool, by the proxy's name):
    // each https request through a proxy gets a tunnel of its own, to its own host.
    if (proxy && secure) {
        features |= WINHTTP_DISABLE_KEEP_ALIVE;
    }
    WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    WinHttpSetOption(handle, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    const int connect_ms = static_cast<int>(connect_timeout_ms());
    const int stall_ms = static_cast<int>(stall_timeout_s() * 1000);
    WinHttpSetTimeouts(handle, connect_ms, connect_ms, stall_ms, stall_ms);
    DWORD response_ms = static_cast<DWORD>(stall_ms);
    WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms,
                     sizeof response_ms);
    if (proxy) {
        if (proxy->user) {
            const std::wstring user = win32::widen(*proxy->user);
            const std::wstring password = win32::widen(proxy->password.value_or(""));
            WinHttpSetOption(handle, WINHTTP_OPTION_PROXY_USERNAME,
                             const_cast<wchar_t*>(user.c_str()), static_cast<DWORD>(user.size()));
            WinHttpSetOption(handle, WINHTTP_OPTION_PROXY_PASSWORD,
                             const_cast<wchar_t*>(password.c_str()),
                             static_cast<DWORD>(password.size()));
        }
    }
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&secure_failure);
    WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(handle, on_status, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
}

// The header lines a request adds to WinHTTP's own: the caller's, the address's credentials,
// Accept-Encoding, and a plain request's proxy credentials.
std::string request_header_lines(const std::vector<Header>& headers, const uri::Uri& address,
                                 bool accept_compressed, const std::optional<Proxy>& proxy,
                                 bool secure) {
    std::string lines;
    bool authorization = false;
    for (const auto& header : headers) {
        lines += header.name + ": " + header.value + "\r\n";
        authorization = authorization || text::equal_ignoring_case(header.name, "Authorization");
    }
    if (address.userinfo && !authorization) {
        // As libcurl does: the address's user and password, sent at once.
        const std::string& userinfo = *address.userinfo;
        const auto colon = userinfo.find(':');
        const std::string credentials =
            uri::percent_decode(userinfo.substr(0, colon)) + ":" +
            (colon == std::string::npos ? "" : uri::percent_decode(userinfo.substr(colon + 1)));
        lines += "Authorization: Basic " + base64(credentials) + "\r\n";
    }
    if (accept_compressed) {
        // Unpacked here (http_unpack.hpp), as WinHTTP cannot everywhere (Wine's cannot).
        lines += "Accept-Encoding: gzip, deflate\r\n";
    }
    if (proxy && proxy->user && !secure) {
        // As libcurl does for a plain HTTP request through a proxy: its credentials at once.
        // Through a tunnel (https) they answer the proxy's challenge (below), never sent inside.
        lines += "Proxy-Authorization: Basic " +
                 base64(*proxy->user + ":" + proxy->password.value_or("")) + "\r\n";
    }
    return lines;
}

// After an answer: when it is a proxy's challenge (407) offering Basic and the proxy has a user,
// sets the credentials for sending again. False when the answer stands as it is.
bool answer_proxy_challenge(HINTERNET handle, const std::optional<Proxy>& proxy) {
    DWORD status = 0;
    DWORD size = sizeof status;
    DWORD schemes = 0;
    DWORD first = 0;
    DWORD target = 0;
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

// A request handle for `method` to the address's target, the target sent as it is written.
Handle open_request(HINTERNET connection, Method method, const uri::Uri& address, bool secure) {
    const std::wstring object = win32::widen(request_target(address));
    return Handle(
        WinHttpOpenRequest(connection, method == Method::head ? L"HEAD" : L"GET", object.c_str(),
                           nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           (secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                               WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
}

// Where a request's connection goes: to the address's host, or to the proxy that the
// environment names for it.
struct Route {
    Peer peer;
    std::optional<Proxy> proxy;
};

Result<Route> route_to(const uri::Uri& address, const std::string& host, INTERNET_PORT port) {
    Route route{Peer{host, std::to_string(port), false}, std::nullopt};
    if (const std::string named = proxy_for(address); !named.empty()) {
        auto parsed = parse_proxy(named);
        if (!parsed) {
            return std::move(parsed.error());
        }
        route.proxy = std::move(*parsed);
        route.peer = Peer{host_name(route.proxy->host), route.proxy->port, true};
    }
    return route;
}

std::optional<Error> add_header_lines(HINTERNET handle, const std::string& lines) {
    if (lines.empty()) {
        return std::nullopt;
    }
    const std::wstring wide = win32::widen(lines);
    if (!WinHttpAddRequestHeaders(handle, wide.c_str(), static_cast<DWORD>(wide.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        return make_error("bad request header: " +
                          win32::error_text(GetLastError(), L"winhttp.dll"));
    }
    return std::nullopt;
}

// Sends the request and waits for the answer's head. `fail` words a failed call at a stage.
template <typename Fail>
std::optional<Error> send_and_answer(HINTERNET handle, Watched& watched,
                                     const std::optional<Proxy>& proxy, Fail&& fail) {
    // A proxy that asks for credentials (407) gets the address's once, with Basic as libcurl
    // gives them; through a tunnel this is the only way to give them to the proxy alone.
    for (bool challenged = false;; challenged = true) {
        const auto sent = watched.call([&] {
            return WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                      WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
        });
        if (!sent) {
            return make_error("cancelled");
        }
        if (!*sent) {
            return fail(Stage::connect);
        }
        const auto answered = watched.call([&] { return WinHttpReceiveResponse(handle, nullptr); });
        if (!answered) {
            return make_error("cancelled");
        }
        if (!*answered) {
            return fail(Stage::receive);
        }
        if (challenged || !answer_proxy_challenge(handle, proxy)) {
            break;
        }
    }
    return std::nullopt;
}

// Unpacks the body when it was asked packed: by the codings of all Content-Encoding headers, in
// order. None when nothing is to be unpacked.
Result<std::unique_ptr<Unpacker>> unpacker_for(const Response& head) {
    std::string codings;
    for (const auto& header : head.headers) {
        if (text::equal_ignoring_case(header.name, "Content-Encoding")) {
            codings += (codings.empty() ? "" : ",") + header.value;
        }
    }
    return Unpacker::for_encoding(codings);
}

// Reads a body to its end into the sink, through the unpacker when there is one (read to the
// end also when there is no body: only then does WinHTTP keep the connection). `length` is the
// one announced for a body as sent, packed or not, when it is to be checked; `fail` words a
// failed call at a stage.
template <typename Fail>
std::optional<Error> read_body(HINTERNET handle, Watched& watched, BodySink& sink,
                               Unpacker* unpacker, std::optional<std::uint64_t> length,
                               Fail&& fail) {
    const bool check_length = length.has_value();
    const std::uint64_t expected = length.value_or(0);
    StallWatch watch(stall_timeout_s());
    std::string buffer(kReadSize, '\0');
    std::uint64_t received = 0;
    for (;;) {
        // Waits for the next bytes (none at the end of the body), then reads those that have
        // come: WinHttpReadData alone may wait until the whole buffer is filled (Wine's does), so
        // a trickling body would escape the stall watch until its end. At the end the read
        // finds nothing, and only then is the connection kept.
        DWORD available = 0;
        DWORD read = 0;
        auto got = watched.call([&] { return WinHttpQueryDataAvailable(handle, &available); });
        if (got && *got) {
            const DWORD size = available > 0 ? std::min(available, kReadSize) : kReadSize;
            got = watched.call([&] { return WinHttpReadData(handle, buffer.data(), size, &read); });
        }
        if (!got) {
            return make_error("cancelled");
        }
        if (!*got) {
            const DWORD code = GetLastError();
            const bool reset = code == ERROR_WINHTTP_CONNECTION_ERROR || code == WSAECONNRESET ||
                               code == WSAECONNABORTED;
            if (reset && check_length && received < expected) {
                break;  // reported below as libcurl words it
            }
            SetLastError(code);
            return fail(Stage::receive);
        }
        if (read == 0) {
            break;
        }
        received += read;
        const std::string_view piece(buffer.data(), read);
        if (auto error = unpacker ? unpacker->write(piece, sink) : sink.write(piece)) {
            return error;
        }
        if (watch.stalled_after(read)) {
            SetLastError(ERROR_WINHTTP_TIMEOUT);
            return fail(Stage::receive);
        }
    }
    if (check_length && received < expected) {
        return make_error("transfer closed with " + std::to_string(expected - received) +
                              " bytes remaining to read",
                          ErrorKind::transient);
    }
    return unpacker ? unpacker->finish() : std::nullopt;
}

}  // namespace

struct Client::Impl {
    std::wstring user_agent;
    // By proxy and target: "" for none, else "<proxy host>:<port> <target host>:<port>".
    std::map<std::string, Session> sessions;

    // The session for a key of `sessions`, with the proxy "host:port" (empty for none), opened
    // on first use.
    Session* session(const std::string& key, const std::string& proxy_server) {
        Session& session = sessions[key];
        if (!session.handle) {
            const std::wstring server = win32::widen(proxy_server);
            session.handle.reset(
                WinHttpOpen(user_agent.c_str(),
                            proxy_server.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY
                                                 : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                            proxy_server.empty() ? WINHTTP_NO_PROXY_NAME : server.c_str(),
                            WINHTTP_NO_PROXY_BYPASS, 0));
            if (!session.handle) {
                sessions.erase(key);
                return nullptr;
            }
            DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
            WinHttpSetOption(session.handle.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never,
                             sizeof never);
        }
        return &session;
    }

    // The connect handle for `host` and `port`, in the session for direct requests or for the
    // proxy and this target, opened on first use.
    Result<HINTERNET> connection(const std::optional<Proxy>& proxy, const std::string& host,
                                 INTERNET_PORT port) {
        const std::wstring wide_host = win32::widen(host);
        const std::wstring key = wide_host + L":" + std::to_wstring(port);
        const std::string proxy_server = proxy ? proxy->host + ":" + proxy->port : std::string();
        Session* found =
            session(proxy ? proxy_server + " " + host + ":" + std::to_string(port) : std::string(),
                    proxy_server);
        if (found == nullptr) {
            return make_error("the HTTP client could not be created: " +
                              win32::error_text(GetLastError(), L"winhttp.dll"));
        }
        auto& connection = found->connections[key];
        if (!connection) {
            connection.reset(WinHttpConnect(found->handle.get(), wide_host.c_str(), port, 0));
            if (!connection) {
                const DWORD code = GetLastError();
                found->connections.erase(key);
                return make_error(win32::error_text(code, L"winhttp.dll"));
            }
        }
        return connection.get();
    }
};

GlobalInit::GlobalInit() = default;
GlobalInit::~GlobalInit() = default;

Client::Client(std::string user_agent) : impl_(std::make_unique<Impl>()) {
    impl_->user_agent = win32::widen(user_agent);
}

Client::~Client() = default;

std::optional<Error> Client::exchange(const Hop& hop, BodySink& sink) {
    const bool secure = hop.address.scheme == "https";
    const std::string host = host_name(hop.address.host);
    const auto port = port_number(
        hop.address.port, secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    if (!port) {
        return make_error("Port number was not a decimal number between 0 and 65535");
    }
    auto route = route_to(hop.address, host, *port);
    if (!route) {
        return route.error();
    }
    const Peer& peer = route->peer;
    const std::optional<Proxy>& proxy = route->proxy;
    auto connection = impl_->connection(proxy, host, *port);
    if (!connection) {
        return connection.error();
    }

    Handle request = open_request(*connection, hop.method, hop.address, secure);
    if (!request) {
        return make_error(win32::error_text(GetLastError(), L"winhttp.dll"));
    }
    HINTERNET handle = request.get();
    Watched watched(hop.cancel, request);
    SecureFailure secure_failure;
    set_request_options(handle, proxy, secure, secure_failure);
    if (auto error = add_header_lines(
            handle,
            request_header_lines(hop.headers, hop.address, hop.accept_compressed, proxy, secure))) {
        return error;
    }

    const auto started = Clock::now();
    auto fail = [&](Stage stage) {
        if (hop.cancel != nullptr && hop.cancel->load()) {
            return make_error("cancelled");
        }
        return transfer_error(GetLastError(), stage, peer, secure_failure, host, started);
    };
    if (auto error = send_and_answer(handle, watched, proxy, fail)) {
        return error;
    }
    const auto head = read_head(handle);
    if (!head) {
        return make_error("Weird server reply");
    }
    if (auto error = sink.begin(*head)) {
        return error;
    }
    const bool body = has_body(hop.method, head->status);
    std::unique_ptr<Unpacker> unpacker;
    if (hop.accept_compressed && body) {
        auto made = unpacker_for(*head);
        if (!made) {
            return made.error();
        }
        unpacker = std::move(*made);
    }
    // The length announced is that of the body as sent, packed or not.
    return read_body(handle, watched, sink, unpacker.get(),
                     body ? head->content_length() : std::nullopt, fail);
}

}  // namespace morvane::platform::http
