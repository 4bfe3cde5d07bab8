// The portable part of the HTTP client: the redirect loop around the backend's single exchange,
// the proxy rules of the environment and answer helpers.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "platform/http/http.hpp"
#include "platform/http/http_exchange.hpp"
#include "platform/http/uri.hpp"
#include "platform/text.hpp"

namespace morvane::platform::http {
namespace {

// The count starts at zero and is compared only after a redirect has been answered, so one request
// makes at most eleven exchanges: the first and ten followed redirects.
constexpr int kMaxRedirects = 10;

// Other 3xx codes, such as 304, count as final answers and reach the caller like a 200.
bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// RFC 3986, section 5.2.4.
std::string remove_dot_segments(std::string_view path) {
    std::string input(path);
    std::string output;
    // Cuts the output at its last slash, slash included: "/a/b" becomes "/a". Output without a
    // slash becomes empty, so surplus ".." steps stop at the root instead of failing.
    auto drop_last_segment = [&output] {
        const auto slash = output.rfind('/');
        output.erase(slash == std::string::npos ? 0 : slash);
    };
    // Each pass strips a dot segment or moves one segment to the output. For "/a/./b/../c" the
    // output grows to "/a", then "/a/b", falls back to "/a" at "/../", and ends as "/a/c".
    while (!input.empty()) {
        if (input.rfind("../", 0) == 0) {
            input.erase(0, 3);
        } else if (input.rfind("./", 0) == 0 || input.rfind("/./", 0) == 0) {
            // Two characters go in both cases: "./x" leaves "x", while "/./x" leaves "/x", whose
            // slash starts the next segment.
            input.erase(0, 2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.rfind("/../", 0) == 0) {
            input.erase(0, 3);
            drop_last_segment();
        } else if (input == "/..") {
            // The slash left behind is moved to the output on the next pass, so a path ending in
            // ".." keeps a final slash: "/a/b/.." gives "/a/".
            input = "/";
            drop_last_segment();
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            // The search starts at 1 so that a leading slash stays with its own segment. Without a
            // further slash, npos takes all the rest and empties the input, which ends the loop.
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
    // Everything after the base's last slash is replaced: "/a/b/c" with "d" gives "/a/b/d". Dot
    // segments are left in for the caller to remove.
    const auto slash = base.path.rfind('/');
    return slash == std::string::npos ? reference : base.path.substr(0, slash + 1) + reference;
}

// Takes one answer of the redirect loop: a redirect's head is kept and its body dropped; the
// final answer goes to the caller's sink, or is kept.
class HopSink : public BodySink {
  public:
    // The address is held by reference, so the caller's string must outlive the sink and stay
    // unchanged while the exchange runs. A sink serves one hop; its target and error start out
    // unset.
    HopSink(BodySink* sink, const std::string& address, const std::atomic<bool>* cancel)
        : sink_(sink), address_(address), cancel_(cancel) {}

    std::optional<Error> begin(const Response& head) override {
        head_.status = head.status;
        head_.headers = head.headers;
        head_.final_url = address_;
        // A redirect status without a Location, or with a blank one, falls through and is treated
        // as the final answer.
        if (is_redirect_status(head_.status)) {
            if (auto location = head_.header("Location");
                location && !text::trimmed(*location).empty()) {
                next_ = redirect_target(address_, *location);
                if (!next_) {
                    return own(make_error("malformed redirect address"));
                }
                // The caller's sink is not told of this head, so it sees begin() at most once per
                // request, for the final answer.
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

    // The cancel flag is checked before anything else, so a long redirect body that is being
    // dropped can be cancelled too.
    std::optional<Error> write(std::string_view bytes) override {
        if (cancel_ != nullptr && cancel_->load()) {
            return own(make_error("cancelled"));
        }
        // Dropped bytes are reported as accepted; returning an error here would end the exchange
        // as a failure before the redirect could be followed.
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
    // Keeps a copy of the error because a backend may report a refusal only as a general write
    // failure; send() reads the copy to give the real cause.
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

// Whether the first `bits` bits of two addresses agree.
template <size_t N>
bool same_prefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                 unsigned bits) {
    // Whole bytes are compared first, then the high bits of the next one: with 12 bits, the masks
    // are 0xff and 0xf0. Zero bits match any two addresses.
    for (size_t i = 0; i < N && bits > 0; ++i) {
        const unsigned take = bits >= 8 ? 8 : bits;
        const unsigned mask = (0xffu << (8 - take)) & 0xffu;
        if ((a[i] & mask) != (b[i] & mask)) {
            return false;
        }
        bits -= take;
    }
    return true;
}

// An address entry of no_proxy ("10.1.2.3", "10.0.0.0/8", "::1", "fd00::/8") against an address.
template <size_t N, typename Parse>
bool address_matches(const std::array<unsigned char, N>& address, std::string_view entry,
                     Parse parse) {
    // Without a "/" the entry must match in full: 32 bits for IPv4, 128 for IPv6.
    unsigned bits = N * 8;
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
        const auto digits = entry.substr(slash + 1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        if (ec != std::errc() || end != digits.data() + digits.size() || bits > N * 8) {
            return false;
        }
        entry = entry.substr(0, slash);
    }
    const auto other = parse(entry);
    return other && same_prefix(address, *other, bits);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    // The first header of that name wins; later ones with the same name are not looked at.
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
    // Captures the address by reference, so a message names the hop that failed and not the URL
    // first asked for. The address passes through uri::redact before it enters the text.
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
        // The sink's own error goes first: when it stops a transfer, the backend also fails, but
        // with a vaguer cause and its own error kind.
        if (hop_sink.error()) {
            return fail(hop_sink.error()->text, hop_sink.error()->kind);
        }
        if (error) {
            return fail(error->text, error->kind);
        }
        // Checked before the redirect limit, so a final answer that follows the tenth redirect is
        // still returned.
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
        // With no path, the base's path stays, and its query too unless the reference brings one:
        // "?y=3" replaces the query, "#frag" keeps it.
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

std::string request_target(const uri::Uri& address) {
    std::string target = remove_dot_segments(address.path);
    if (target.empty() || target.front() != '/') {
        target.insert(0, "/");
    }
    if (address.query) {
        target += "?" + *address.query;
    }
    return target;
}

namespace {

// A request's host as NO_PROXY entries are weighed against it.
struct ProxyHost {
    std::string name;  // without brackets, and without a final dot
    // At most one of the two addresses is set; with neither, the host is matched as a name.
    std::optional<std::array<unsigned char, 16>> ipv6;
    std::optional<std::array<unsigned char, 4>> ipv4;
};

ProxyHost proxy_host(std::string_view host) {
    ProxyHost target{std::string(host), std::nullopt, std::nullopt};
    std::string& name = target.name;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
        target.ipv6 = uri::parse_ipv6(name);
    } else {
        target.ipv4 = uri::parse_ipv4(name);
        if (!name.empty() && name.back() == '.') {
            name.pop_back();
        }
    }
    return target;
}

// Whether one NO_PROXY entry covers the host: the same address, or the same name or a domain
// the name is in (a leading or final dot aside).
bool entry_covers(const ProxyHost& target, std::string_view entry) {
    if (target.ipv4) {
        return address_matches(*target.ipv4, entry, uri::parse_ipv4);
    }
    if (target.ipv6) {
        if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
            entry = entry.substr(1, entry.size() - 2);
        }
        return address_matches(*target.ipv6, entry, uri::parse_ipv6);
    }
    if (!entry.empty() && entry.front() == '.') {
        entry.remove_prefix(1);
    }
    if (!entry.empty() && entry.back() == '.') {
        entry.remove_suffix(1);
    }
    // An entry such as "." has nothing left by now and covers no host.
    if (entry.empty()) {
        return false;
    }
    const std::string& name = target.name;
    if (text::equal_ignoring_case(entry, name)) {
        return true;
    }
    // The character before the matching end must be a dot. For "modrinth.com", index 3 of
    // "api.modrinth.com" is a dot, but in "evilmodrinth.com" it is "l", so that host is not
    // covered.
    return entry.size() < name.size() && name[name.size() - entry.size() - 1] == '.' &&
           text::equal_ignoring_case(entry,
                                     std::string_view(name).substr(name.size() - entry.size()));
}

}  // namespace

bool bypasses_proxy(std::string_view host, std::string_view no_proxy) {
    no_proxy = text::trimmed(no_proxy);
    // The star works only as the whole value; within a list it is an ordinary entry.
    if (no_proxy == "*") {
        return true;
    }
    const ProxyHost target = proxy_host(host);
    auto is_separator = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n'; };
    size_t at = 0;
    while (at < no_proxy.size()) {
        if (is_separator(no_proxy[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < no_proxy.size() && !is_separator(no_proxy[end])) {
            ++end;
        }
        if (entry_covers(target, no_proxy.substr(at, end - at))) {
            return true;
        }
        at = end;
    }
    return false;
}

std::string proxy_for(const uri::Uri& address, const EnvironmentLookup& lookup) {
    // A lower-case variable that is set hides the upper-case one, even when it is empty.
    const char* no_proxy = lookup("no_proxy");
    if (no_proxy == nullptr) {
        no_proxy = lookup("NO_PROXY");
    }
    if (no_proxy != nullptr && bypasses_proxy(address.host, no_proxy)) {
        return {};
    }
    const std::string name = address.scheme + "_proxy";
    const char* value = lookup(name.c_str());
    if (value == nullptr) {
        if (address.scheme != "http") {
            std::string upper = name;
            for (char& c : upper) {
                c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
            }
            value = lookup(upper.c_str());
        } else if (lookup("REQUEST_METHOD") == nullptr) {
            // Under CGI, a request's "Proxy" header arrives as HTTP_PROXY, so a client could
            // choose the proxy; REQUEST_METHOD is the sign of CGI.
            value = lookup("HTTP_PROXY");
            // An empty HTTP_PROXY counts as unset and lets all_proxy be tried, unlike the other
            // variables.
            if (value != nullptr && *value == '\0') {
                value = nullptr;
            }
        }
    }
    // Only null moves the search on. An empty value found earlier stays, and means no proxy.
    if (value == nullptr) {
        value = lookup("all_proxy");
    }
    if (value == nullptr) {
        value = lookup("ALL_PROXY");
    }
    return value != nullptr ? std::string(text::trimmed(value)) : std::string();
}

std::string proxy_for(const uri::Uri& address) {
    return proxy_for(address, [](const char* name) { return std::getenv(name); });
}

}  // namespace morvane::platform::http
