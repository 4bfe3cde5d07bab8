// The HTTP client's redirect loop around its single exchange, the proxy libcurl does not find in
// the environment itself, and answer helpers.

#include <cstdint>
#include <cstdlib>

#include "platform/http/http.hpp"
#include "platform/http/http_exchange.hpp"
#include "platform/http/uri.hpp"
#include "platform/text.hpp"

namespace morvane::platform::http {
namespace {

constexpr int kMaxRedirects = 10;

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// RFC 3986, section 5.2.4.
std::string remove_dot_segments(std::string_view path) {
    std::string input(path);
    std::string output;
    auto drop_last_segment = [&output] {
        const auto slash = output.rfind('/');
        output.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!input.empty()) {
        if (input.rfind("../", 0) == 0) {
            input.erase(0, 3);
        } else if (input.rfind("./", 0) == 0 || input.rfind("/./", 0) == 0) {
            input.erase(0, 2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.rfind("/../", 0) == 0) {
            input.erase(0, 3);
            drop_last_segment();
        } else if (input == "/..") {
            input = "/";
            drop_last_segment();
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            const auto end = input.find('/', 1);
            output += input.substr(0, end);
            input.erase(0, end);
        }
    }
    return output;
}

// RFC 3986, section 5.2.3.
std::string merge_paths(const uri::Uri& base, const std::string& reference) {
    if ((base.has_authority || !base.host.empty()) && base.path.empty()) {
        return "/" + reference;
    }
    const auto slash = base.path.rfind('/');
    return slash == std::string::npos ? reference : base.path.substr(0, slash + 1) + reference;
}

// Takes one answer of the redirect loop: a redirect's head is kept and its body dropped; the
// final answer goes to the caller's sink, or is kept.
class HopSink : public BodySink {
  public:
    HopSink(BodySink* sink, const std::string& address, const std::atomic<bool>* cancel)
        : sink_(sink), address_(address), cancel_(cancel) {}

    std::optional<Error> begin(const Response& head) override {
        head_.status = head.status;
        head_.headers = head.headers;
        head_.final_url = address_;
        if (is_redirect_status(head_.status)) {
            if (auto location = head_.header("Location");
                location && !text::trimmed(*location).empty()) {
                next_ = redirect_target(address_, *location);
                if (!next_) {
                    return own(make_error("malformed redirect address"));
                }
                return std::nullopt;
            }
        }
        if (sink_ != nullptr) {
            if (auto error = sink_->begin(head_)) {
                return own(std::move(*error));
            }
        }
        return std::nullopt;
    }

    std::optional<Error> write(std::string_view bytes) override {
        if (cancel_ != nullptr && cancel_->load()) {
            return own(make_error("cancelled"));
        }
        if (next_) {
            return std::nullopt;
        }
        if (sink_ != nullptr) {
            if (auto error = sink_->write(bytes)) {
                return own(std::move(*error));
            }
            return std::nullopt;
        }
        head_.body.append(bytes);
        return std::nullopt;
    }

    Response& answer() { return head_; }
    // Where the answer redirects to; nullopt for a final answer.
    const std::optional<std::string>& next() const { return next_; }
    // The error this sink (or the caller's) stopped the transfer with.
    const std::optional<Error>& error() const { return error_; }

  private:
    Error own(Error error) {
        error_ = error;
        return error;
    }

    BodySink* sink_;
    const std::string& address_;
    const std::atomic<bool>* cancel_;
    Response head_;
    std::optional<std::string> next_;
    std::optional<Error> error_;
};

}  // namespace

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

Result<Response> Client::send(const Request& request, BodySink* sink) {
    const std::string method = method_name(request.method);
    std::string address = request.url;
    auto fail = [&](const std::string& cause, ErrorKind kind) -> Result<Response> {
        return make_error(method + " " + uri::redact(address) + ": " + cause, kind);
    };
    for (int redirects = 0;; ++redirects) {
        auto parsed = uri::parse(address);
        if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") ||
            parsed->host.empty()) {
            return fail("unsupported protocol scheme", ErrorKind::permanent);
        }
        const Hop hop{
            request.method, address, std::move(*parsed), request.headers, request.accept_compressed,
            request.cancel};
        if (request.cancel != nullptr && request.cancel->load()) {
            return fail("cancelled", ErrorKind::permanent);
        }
        HopSink hop_sink(sink, address, request.cancel);
        const auto error = exchange(hop, hop_sink);
        if (hop_sink.error()) {
            return fail(hop_sink.error()->text, hop_sink.error()->kind);
        }
        if (error) {
            return fail(error->text, error->kind);
        }
        if (!hop_sink.next()) {
            return std::move(hop_sink.answer());
        }
        if (redirects == kMaxRedirects) {
            return fail("stopped after " + std::to_string(kMaxRedirects) + " redirects",
                        ErrorKind::permanent);
        }
        address = *hop_sink.next();  // its scheme is checked at the top of the loop
    }
}

std::optional<std::string> redirect_target(std::string_view current, std::string_view location) {
    const auto base = uri::parse(current);
    const auto reference = uri::parse(text::trimmed(location));
    if (!base || !reference) {
        return std::nullopt;
    }
    uri::Uri target;
    if (!reference->scheme.empty() || reference->has_authority) {
        target = *reference;
        target.path = remove_dot_segments(reference->path);
        if (target.scheme.empty()) {
            target.scheme = base->scheme;
        }
    } else {
        target.scheme = base->scheme;
        target.has_authority = base->has_authority;
        target.userinfo = base->userinfo;
        target.host = base->host;
        target.port = base->port;
        if (reference->path.empty()) {
            target.path = base->path;
            target.query = reference->query ? reference->query : base->query;
        } else {
            target.path = remove_dot_segments(reference->path.front() == '/'
                                                  ? reference->path
                                                  : merge_paths(*base, reference->path));
            target.query = reference->query;
        }
    }
    target.fragment.reset();
    return uri::serialize(target);
}

std::string proxy_libcurl_leaves_out(const uri::Uri& address, const EnvironmentLookup& lookup) {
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
