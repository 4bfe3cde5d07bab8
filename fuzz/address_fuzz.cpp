// Fuzzes the address functions (platform/uri.hpp and isValidUrl of core/web_stuff.hpp) on the
// whole input as one address. Checks that:
//  - normalize is idempotent: normalizing a normalized address gives it back unchanged;
//  - parse(serialize(u)) succeeds for every parsed u and gives the same components: scheme,
//    authority flag, host and port as they are, userinfo, path, opaque part, query and fragment
//    equal once percent-decoded (serialize only escapes what may not stand unescaped);
//  - an address that isValidUrl accepts is still accepted once normalized;
//  - redact of a parsed address with a password ("user:password@") parses to the same components
//    with userinfo "user:***"; one without a password is returned unchanged; text that does not
//    parse is either returned unchanged or redacted with "***".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/web_stuff.hpp"
#include "platform/http/uri.hpp"

namespace {

namespace uri = morvane::platform::uri;

std::optional<std::string> decoded(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    return uri::percent_decode(*text);
}

// The components that serialize keeps, compared after percent-decoding the escaped ones.
bool same_after_round_trip(const uri::Uri& a, const uri::Uri& b) {
    return a.scheme == b.scheme && a.has_authority == b.has_authority && a.host == b.host &&
           a.port == b.port && decoded(a.userinfo) == decoded(b.userinfo) &&
           uri::percent_decode(a.path) == uri::percent_decode(b.path) &&
           uri::percent_decode(a.opaque) == uri::percent_decode(b.opaque) &&
           decoded(a.query) == decoded(b.query) && decoded(a.fragment) == decoded(b.fragment);
}

// Everything but the userinfo, exactly.
bool same_but_userinfo(const uri::Uri& a, const uri::Uri& b) {
    return a.scheme == b.scheme && a.has_authority == b.has_authority && a.host == b.host &&
           a.port == b.port && a.path == b.path && a.opaque == b.opaque && a.query == b.query &&
           a.fragment == b.fragment;
}

void check_redact(std::string_view text, const std::optional<uri::Uri>& parsed) {
    const std::string redacted = uri::redact(text);
    if (!parsed) {
        if (redacted != text && redacted.find("***") == std::string::npos) {
            __builtin_trap();
        }
        return;
    }
    const std::size_t colon = parsed->userinfo ? parsed->userinfo->find(':') : std::string::npos;
    if (colon == std::string::npos) {
        if (redacted != text) {
            __builtin_trap();
        }
        return;
    }
    const auto reparsed = uri::parse(redacted);
    if (!reparsed || !same_but_userinfo(*parsed, *reparsed) ||
        reparsed->userinfo != parsed->userinfo->substr(0, colon) + ":***") {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)uri::is_request_target(text);

    const std::optional<uri::Uri> parsed = uri::parse(text);
    if (parsed) {
        const std::string written = uri::serialize(*parsed);
        const std::optional<uri::Uri> reparsed = uri::parse(written);
        if (!reparsed || !same_after_round_trip(*parsed, *reparsed)) {
            __builtin_trap();
        }
        // normalize(text) is `written`; normalizing it again must change nothing.
        if (uri::normalize(text) != written || uri::normalize(written) != written) {
            __builtin_trap();
        }
    } else if (uri::normalize(text)) {
        __builtin_trap();
    }

    if (morvane::isValidUrl(text)) {
        if (!parsed || !morvane::isValidUrl(uri::serialize(*parsed))) {
            __builtin_trap();
        }
    }

    check_redact(text, parsed);
    return 0;
}
