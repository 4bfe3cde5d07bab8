// libcurl backend of the HTTP client. The only file of the program that sees libcurl's types.

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/http.hpp"
#include "platform/uri.hpp"

namespace morvane::platform::http {
namespace {

// Sends an HTTP request through a libcurl easy handle and follows redirects one hop at a time.
// Client::send makes a fresh Exchange for each hop; during the blocking curl_easy_perform,
// on_header fills its head and on_body hands the body to the sink or, without one, appends it to
// the head. Exchange::start acts once per hop, after the headers and before body bytes are passed
// on, and settles whether the answer is a redirect. When the transfer ends, send turns the
// exchange into an answer, an error or the next address.
constexpr int kMaxRedirects = 10;
constexpr long kConnectTimeoutMs = 30'000;
// A transfer that stays below kStallBytesPerSecond for this long is ended as timed out, which
// kind_of calls transient. No limit is set on the total time, so a long download may go on while
// it keeps moving.
constexpr long kStallTimeoutS = 60;
constexpr long kStallBytesPerSecond = 1024;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append copies the string and returns the list's head, or null on failure with the old
// list untouched, which is why the old list is freed here. No items give a null list.
Slist make_slist(const std::vector<std::string>& items) {
    curl_slist* list = nullptr;
    for (const auto& item : items) {
        curl_slist* grown = curl_slist_append(list, item.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(list);
            return nullptr;
        }
        list = grown;
    }
    return Slist(list);
}

// Must run before the first curl_easy_init; call_once keeps clients created on several threads
// from initialising libcurl twice.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Network failures that a new connection may get past are transient, and send_with_retries tries
// them again. What is not listed, such as a failed certificate check, ends as permanent.
ErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_QUIC_CONNECT_ERROR:
            return ErrorKind::transient;
        default:
            return ErrorKind::permanent;
    }
}

// The environment's proxy for an http address. libcurl reads http_proxy but, as a guard for CGI
// programs, not HTTP_PROXY; the upper-case form is honoured here unless running under CGI.
std::optional<std::string> upper_case_http_proxy(const std::string& scheme) {
    // A lower-case http_proxy, even an empty one, leaves the choice to libcurl.
    if (scheme != "http" || std::getenv("http_proxy") != nullptr ||
        std::getenv("REQUEST_METHOD") != nullptr) {
        return std::nullopt;
    }
    const char* value = std::getenv("HTTP_PROXY");
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// State of one exchange (one request, no redirects), shared with libcurl's callbacks.
struct Exchange {
    Response head;
    // True from a status line to the blank line after it. Trailer fields that arrive after the
    // body find it false and are dropped.
    bool in_headers = false;
    bool started = false;      // the sink (or the body buffer) has been opened
    bool redirecting = false;  // this answer is a redirect: its body is dropped
    BodySink* sink = nullptr;
    // Kept apart from libcurl's code, which would report a failing sink only as a write error.
    std::optional<Error> sink_error;
    std::uint64_t max_body = 0;  // without a sink; 0: no limit
    bool too_large = false;

    // Opens the body of the final answer, once the status line and headers are all in.
    bool start() {
        // on_body calls this for each chunk and send once more after the transfer, so later calls
        // only repeat the outcome.
        if (started) {
            return !sink_error;
        }
        started = true;
        // A 302 without Location counts as a final answer, and its body goes to the sink.
        redirecting = is_redirect_status(head.status) && head.header("Location").has_value();
        if (!redirecting && sink != nullptr) {
            sink_error = sink->begin(head);
        }
        return !sink_error;
    }
};

// libcurl passes one header line per call, without a terminating NUL. Any return value other than
// the full byte count would abort the transfer, so ignored lines are reported as consumed too.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.substr(0, 5) == "HTTP/") {
        // A new status line: interim answers and a proxy's CONNECT answer come before the real one.
        exchange->head.headers.clear();
        exchange->head.status = 0;
        auto space = line.find(' ');
        // "HTTP/1.1 404 Not Found" gives 4, 40, 404 and stops at the space. The break above 999
        // keeps a long run of digits from overflowing.
        if (space != std::string_view::npos) {
            long status = 0;
            for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
                status = status * 10 + (line[i] - '0');
                if (status > 999) {
                    break;
                }
            }
            exchange->head.status = status;
        }
        exchange->in_headers = true;
        return size * count;
    }
    if (line.empty()) {
        exchange->in_headers = false;
        return size * count;
    }
    auto colon = line.find(':');
    // Only the first colon splits, so "X: a:b" gives the name "X" and the value "a:b".
    if (exchange->in_headers && colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        exchange->head.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const size_t total = size * count;
    if (!exchange->start()) {
        return CURL_WRITEFUNC_ERROR;
    }
    // The bytes are reported as taken so that the transfer ends normally and the redirect can be
    // followed.
    if (exchange->redirecting) {
        return total;
    }
    if (exchange->sink == nullptr) {
        // The stored body never exceeds max_body, so the subtraction cannot wrap. With a limit of
        // 100 and 90 bytes stored, a chunk of 10 fits and one of 11 ends the transfer.
        if (exchange->max_body > 0 && total > exchange->max_body - exchange->head.body.size()) {
            exchange->too_large = true;
            return CURL_WRITEFUNC_ERROR;
        }
        exchange->head.body.append(data, total);
        return total;
    }
    exchange->sink_error = exchange->sink->write(std::string_view(data, total));
    return exchange->sink_error ? CURL_WRITEFUNC_ERROR : total;
}

}  // namespace

// The easy handle lives as long as the client, so connections can be reused between hops and
// requests. It works on one transfer at a time, so a client must not send from two threads at
// once.
struct Client::Impl {
    std::string user_agent;
    EasyHandle easy;
    char error_buffer[CURL_ERROR_SIZE] = {};
};

Client::Client(std::string user_agent) : impl_(std::make_unique<Impl>()) {
    global_init_once();
    impl_->user_agent = std::move(user_agent);
    // A null handle is not reported here; send checks for it and returns an error.
    impl_->easy.reset(curl_easy_init());
}

Client::~Client() = default;

// An answer of any status, 404 or 500 included, comes back without an error; errors stand for a
// bad address, a failed transfer or sink, an oversized body or too many redirects.
Result<Response> Client::send(const Request& request, BodySink* sink) {
    Result<Response> result;
    const std::string method = method_name(request.method);
    std::string address = request.url;
    // Captures address by reference, so after a redirect the message names the hop that failed,
    // not the URL first asked for.
    auto fail = [&](std::string cause, ErrorKind kind) {
        result.error = make_error(method + " " + uri::redact(address) + ": " + cause, kind);
        return result;
    };
    CURL* easy = impl_->easy.get();
    if (easy == nullptr) {
        return fail("the HTTP client could not be created", ErrorKind::permanent);
    }
    const TestHooks& hooks = test_hooks();

    std::vector<std::string> header_lines;
    for (const auto& header : request.headers) {
        header_lines.push_back(header.name + ": " + header.value);
    }
    // libcurl keeps only a pointer to such lists, so both must outlive the loop's transfers.
    Slist headers = make_slist(header_lines);
    Slist connect_to = make_slist(hooks.connect_to);

    for (int redirects = 0;; ++redirects) {
        auto parsed = uri::parse(address);
        if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
            return fail("unsupported protocol scheme", ErrorKind::permanent);
        }

        // Drops the options of the previous hop or request, such as its proxy or its pointer to a
        // dead Exchange, but keeps open connections. Every option must therefore be set again
        // below.
        curl_easy_reset(easy);
        Exchange exchange;
        exchange.sink = sink;
        exchange.max_body = request.max_body;
        exchange.head.final_url = address;  // known to the sink's begin()
        impl_->error_buffer[0] = '\0';
        curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // libcurl must not follow redirects itself: each hop needs its own Exchange and its own
        // scheme check.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, impl_->user_agent.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, impl_->error_buffer);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(
            easy, CURLOPT_CONNECTTIMEOUT_MS,
            hooks.connect_timeout_ms > 0 ? hooks.connect_timeout_ms : kConnectTimeoutMs);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                         hooks.stall_timeout_s > 0 ? hooks.stall_timeout_s : kStallTimeoutS);
        if (request.accept_compressed) {
            curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        }
        if (request.method == Method::head) {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        }
        if (auto proxy = upper_case_http_proxy(parsed->scheme)) {
            // libcurl copies string options, so the proxy text may go out of scope after this
            // call.
            curl_easy_setopt(easy, CURLOPT_PROXY, proxy->c_str());
        }
        if (connect_to) {
            curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to.get());
        }
        if (!hooks.ca_file.empty()) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, hooks.ca_file.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);

        CURLcode code = curl_easy_perform(easy);
        // An answer without a body has not opened the sink yet; do it before the head moves.
        if (code == CURLE_OK && !exchange.start()) {
            code = CURLE_WRITE_ERROR;
        }
        result.value = std::move(exchange.head);
        result.value.final_url = address;
        // The sink's error and the size limit are tested before the code, since both reach libcurl
        // as a mere write error and would lose their own message and kind.
        if (exchange.sink_error) {
            return fail(exchange.sink_error->text, exchange.sink_error->kind);
        }
        if (exchange.too_large) {
            result.value.body.clear();
            result.value.body.shrink_to_fit();
            return fail("answer larger than " + std::to_string(request.max_body) + " bytes",
                        ErrorKind::permanent);
        }
        if (code != CURLE_OK) {
            std::string cause =
                impl_->error_buffer[0] != '\0' ? impl_->error_buffer : curl_easy_strerror(code);
            return fail(cause, kind_of(code));
        }
        if (!exchange.redirecting) {
            return result;
        }
        char* next = nullptr;
        // libcurl resolves a relative Location against the current URL. The string belongs to the
        // handle, so it is copied into address before the next reset.
        if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || next == nullptr) {
            return result;
        }
        // Ten redirects are followed; a redirect in answer to the eleventh request fails.
        if (redirects == kMaxRedirects) {
            return fail("stopped after " + std::to_string(kMaxRedirects) + " redirects",
                        ErrorKind::permanent);
        }
        address = next;  // its scheme is checked at the top of the loop
    }
}

}  // namespace morvane::platform::http
