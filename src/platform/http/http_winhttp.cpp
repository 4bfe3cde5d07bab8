// WinHTTP backend of the HTTP client: one session per client and target host (and proxy), with
// one connect handle, kept for the whole run (the session keeps their connections alive), one
// request handle per exchange. TLS is verified against the Windows certificate store. This file
// holds the exchange: the request, its headers and options, the answer's head and the words of
// errors; sessions and proxies, the body and cancelling have files of their own
// (http_winhttp.hpp).
//
// After a broken answer (a body shorter than announced or that cannot be unpacked, garbage
// instead of an answer, a head too large) the target's session is closed with the connections it
// keeps. A GET or HEAD that meets garbage, or nothing, on a kept connection is sent once more on
// a new connection (RFC 9112, section 9.3.1), as long as the sink has been given nothing of its
// answer: the server may have closed the connection meanwhile, or left bytes of an earlier answer
// on it (WinHTTP cannot see bytes beyond the body announced).
//
// WinHTTP is used in synchronous mode.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http_exchange.hpp"
#include "platform/http/http_winhttp.hpp"
#include "platform/text.hpp"
#include "platform/win32.hpp"

namespace morvane::platform::http {
namespace {

using namespace winhttp;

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

// Whether the status line starts as an HTTP answer's does ("HTTP/1.1 200 OK"). Wine's WinHTTP
// takes any line with a three-character word after its first space for one, such as the bytes a
// server sent beyond an earlier answer's body followed by the real status line.
bool is_http_status_line(HINTERNET request) {
    wchar_t version[16] = {};  // "HTTP/1.1", or too long to be a version
    DWORD size = sizeof version;
    return WinHttpQueryHeaders(request, WINHTTP_QUERY_VERSION, WINHTTP_HEADER_NAME_BY_INDEX,
                               version, &size, WINHTTP_NO_HEADER_INDEX) &&
           std::wstring_view(version).rfind(L"HTTP/", 0) == 0;
}

// The status and headers of the answer, in arrival order; none when it is no HTTP answer.
std::optional<Response> read_head(HINTERNET request) {
    Response head;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!is_http_status_line(request) ||
        !WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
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

// What WinHTTP reports through the status callback: a failed certificate check, and whether it
// connects for the request (it reports nothing of the kind when it takes a kept connection).
struct Reports {
    DWORD secure_flags = 0;
    bool connecting = false;
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information,
                        DWORD length) {
    if (context == 0) {
        return;
    }
    auto* reports = reinterpret_cast<Reports*>(context);
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && information != nullptr &&
        length >= sizeof(DWORD)) {
        reports->secure_flags = *static_cast<DWORD*>(information);
    } else if (status == WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER ||
               status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER) {
        reports->connecting = true;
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
DWORD certificate_flags(DWORD code, const Reports& reports) {
    if (reports.secure_flags != 0) {
        return reports.secure_flags;
    }
    return code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID
               ? WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID
           : code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID
               ? WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID
           : code == ERROR_WINHTTP_SECURE_INVALID_CA ? WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA
                                                     : 0;
}

Error transfer_error(DWORD code, Stage stage, const Peer& peer, const Reports& reports,
                     const std::string& target_host, Clock::time_point started, long stall_s) {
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
            return make_error(
                "Operation too slow. Less than " + std::to_string(kStallBytesPerSecond) +
                    " bytes/sec transferred the last " + std::to_string(stall_s) + " seconds",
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
            return certificate_error(certificate_flags(code, reports), code, target_host);
        }
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return make_error("SSL connect error", ErrorKind::transient);
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return make_error("Weird server reply");
        case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
            return make_error("answer header too large");
        case ERROR_WINHTTP_RESEND_REQUEST:
        case ERROR_WINHTTP_OPERATION_CANCELLED:
            return make_error(win32::error_text(code, L"winhttp.dll"), ErrorKind::transient);
        default:
            return make_error(win32::error_text(code, L"winhttp.dll"));
    }
}

// Sets a request's options: no cookies, redirects or automatic log-on, the time-outs of
// `settings`, the proxy's credentials, no tunnel kept after an https request through a proxy, and
// the reports of the status callback into `reports`.
void set_request_options(HINTERNET handle, const std::optional<Proxy>& proxy, bool secure,
                         const ClientSettings& settings, Reports& reports) {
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
    const int connect_ms = static_cast<int>(settings.connect_timeout_ms);
    const int stall_ms = static_cast<int>(settings.stall_timeout_s * 1000);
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
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&reports);
    WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(
        handle, on_status,
        WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER, 0);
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

// A request handle for `method` to the address's target, the target sent as it is written.
Handle open_request(HINTERNET connection, Method method, const uri::Uri& address, bool secure) {
    const std::wstring object = win32::widen(request_target(address));
    return Handle(
        WinHttpOpenRequest(connection, method == Method::head ? L"HEAD" : L"GET", object.c_str(),
                           nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           (secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                               WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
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
std::optional<Error> send_and_answer(HINTERNET handle, Watched& watched,
                                     const std::optional<Proxy>& proxy, const Fail& fail) {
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

// A failure where the answer should have started: garbage or nothing instead of a status line,
// or the connection lost. On a kept connection it may well be the connection's fault.
bool is_no_answer(DWORD code) {
    switch (winhttp_code(code)) {
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return true;
        default:
            return false;
    }
}

// Passes the body on to the caller's sink, telling whether that sink refused a piece (else an
// error while the body is read is the answer's or the connection's).
class RefusalWatch : public BodySink {
  public:
    explicit RefusalWatch(BodySink& sink) : sink_(sink) {}

    std::optional<Error> begin(const Response& head) override { return note(sink_.begin(head)); }
    std::optional<Error> write(std::string_view bytes) override { return note(sink_.write(bytes)); }
    std::string_view kept() const override { return sink_.kept(); }

    bool refused() const { return refused_; }

  private:
    std::optional<Error> note(std::optional<Error> error) {
        refused_ = refused_ || error.has_value();
        return error;
    }

    BodySink& sink_;
    bool refused_ = false;
};

// One request (of Client::Hop) and where it goes.
struct Asked {
    Method method;
    const uri::Uri& address;
    const std::vector<Header>& headers;
    bool accept_compressed;
    const std::atomic<bool>* cancel;
    const Route& route;
    const std::string& host;  // as WinHTTP takes it
    bool secure;
    const ClientSettings& settings;
};

// How one sending of a request ended.
struct Attempt {
    std::optional<Error> error;  // none: the answer went to the sink, all of it
    bool began = false;          // the sink was given the answer's head
    bool refused = false;        // by the sink
    bool connected = false;      // on a connection opened for it (else on a kept one)
    bool no_answer = false;      // garbage or nothing instead of an answer, or the connection lost
};

// Reads the answer whose head has come into the sink, noting in `attempt` how that ended.
void receive(HINTERNET handle, Watched& watched, const Asked& hop, BodySink& caller_sink,
             const Fail& fail, Attempt& attempt) {
    const auto head = read_head(handle);
    if (!head) {
        attempt.error = make_error("Weird server reply");
        attempt.no_answer = true;
        return;
    }
    RefusalWatch sink(caller_sink);
    attempt.began = true;
    if (auto error = sink.begin(*head)) {
        attempt.error = std::move(error);
        attempt.refused = true;
        return;
    }
    const bool body = has_body(hop.method, head->status);
    std::unique_ptr<Unpacker> unpacker;
    if (hop.accept_compressed && body) {
        auto made = unpacker_for(*head);
        if (!made) {
            attempt.error = made.error();
            return;
        }
        unpacker = std::move(*made);
    }
    // The length announced is that of the body as sent, packed or not.
    attempt.error =
        read_body(handle, watched, sink, unpacker.get(),
                  body ? head->content_length() : std::nullopt, hop.settings.stall_timeout_s, fail);
    attempt.refused = sink.refused();
}

// Sends the request once on `connection` and reads its answer into the sink. The request handle
// is closed on return: a connection whose answer was not read to its end goes with it.
Attempt send_once(HINTERNET connection, const Asked& hop, BodySink& caller_sink) {
    Attempt attempt;
    Handle request = open_request(connection, hop.method, hop.address, hop.secure);
    if (!request) {
        attempt.error = make_error(win32::error_text(GetLastError(), L"winhttp.dll"));
        return attempt;
    }
    HINTERNET handle = request.get();
    Watched watched(hop.cancel, request);
    Reports reports;
    const std::optional<Proxy>& proxy = hop.route.proxy;
    set_request_options(handle, proxy, hop.secure, hop.settings, reports);
    if (auto error = add_header_lines(
            handle, request_header_lines(hop.headers, hop.address, hop.accept_compressed, proxy,
                                         hop.secure))) {
        attempt.error = std::move(error);
        return attempt;
    }

    const auto started = Clock::now();
    DWORD failed = ERROR_SUCCESS;  // the error of the last failed call
    auto fail = [&](Stage stage) {
        failed = GetLastError();
        if (hop.cancel != nullptr && hop.cancel->load()) {
            return make_error("cancelled");
        }
        return transfer_error(failed, stage, hop.route.peer, reports, hop.host, started,
                              hop.settings.stall_timeout_s);
    };
    attempt.error = send_and_answer(handle, watched, proxy, fail);
    attempt.connected = reports.connecting;
    if (attempt.error) {
        attempt.no_answer = is_no_answer(failed);
        return attempt;
    }
    receive(handle, watched, hop, caller_sink, fail, attempt);
    return attempt;
}

}  // namespace

struct Client::Impl {
    Impl(std::wstring user_agent, ClientSettings settings_of_client)
        : sessions(std::move(user_agent)), settings(std::move(settings_of_client)) {}
    winhttp::Sessions sessions;
    ClientSettings settings;
};

GlobalInit::GlobalInit() = default;
GlobalInit::~GlobalInit() = default;

Client::Client(std::string user_agent, ClientSettings settings)
    : impl_(std::make_unique<Impl>(win32::widen(user_agent), std::move(settings))) {}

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
    const std::optional<Proxy>& proxy = route->proxy;
    for (bool again = false;; again = true) {
        auto connection = impl_->sessions.connection(proxy, host, *port);
        if (!connection) {
            return connection.error();
        }
        Attempt attempt = send_once(*connection,
                                    {hop.method, hop.address, hop.headers, hop.accept_compressed,
                                     hop.cancel, *route, host, secure, impl_->settings},
                                    sink);
        if (!attempt.error) {
            return std::nullopt;
        }
        const bool cancelled = hop.cancel != nullptr && hop.cancel->load();
        if (!attempt.refused && !cancelled) {
            // Whatever the connection still holds, it is not to be used again.
            impl_->sessions.drop(proxy, host, *port);
        }
        if (again || cancelled || !attempt.no_answer || attempt.began || attempt.connected) {
            return attempt.error;
        }
        // Once more, on a new connection.
    }
}

}  // namespace morvane::platform::http
