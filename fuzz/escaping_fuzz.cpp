// Fuzzes the escaping functions of platform/uri.hpp.
//
// Checks that:
//  - escape_path_segment of the input writes only A-Z a-z 0-9 - . _ ~ ! $ & ' ( ) * + , ; = : @
//    and %XX escapes with upper-case hex, and percent_decode gives the input back;
//  - percent_decode never makes a text longer;
//  - form_encode of key/value pairs taken from the input (split on NUL bytes: key, value, key,
//    ...) writes only A-Z a-z 0-9 - . _ ~ + = & and %XX escapes with upper-case hex, and decoding
//    it ("&" and "=" split, "+" is a space, then %XX) gives the pairs back, stably sorted by key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/uri.hpp"

namespace {

namespace uri = morvane::platform::uri;
using Pairs = std::vector<std::pair<std::string, std::string>>;

bool is_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool is_upper_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// True when `text` is made of characters in `plain` (besides letters and digits) and %XX
// escapes with upper-case hex digits.
bool only_plain_or_escapes(std::string_view text, std::string_view plain) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || !is_upper_hex(text[i + 1]) || !is_upper_hex(text[i + 2])) {
                return false;
            }
            i += 2;
        } else if (!is_alnum(c) && plain.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

std::string form_decode(std::string_view text) {
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return uri::percent_decode(spaced);
}

void check_form_encode(std::string_view text) {
    Pairs pairs;
    const std::vector<std::string_view> fields = split(text, '\0');
    for (std::size_t i = 0; i < fields.size(); i += 2) {
        pairs.emplace_back(fields[i], i + 1 < fields.size() ? fields[i + 1] : std::string_view());
    }
    const std::string encoded = uri::form_encode(pairs);
    if (!only_plain_or_escapes(encoded, "-._~+=&")) {
        __builtin_trap();
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::vector<std::string_view> written = split(encoded, '&');
    if (written.size() != pairs.size()) {
        __builtin_trap();
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const std::size_t eq = written[i].find('=');
        if (eq == std::string_view::npos ||
            form_decode(written[i].substr(0, eq)) != pairs[i].first ||
            form_decode(written[i].substr(eq + 1)) != pairs[i].second) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string escaped = uri::escape_path_segment(text);
    if (!only_plain_or_escapes(escaped, "-._~!$&'()*+,;=:@") ||
        uri::percent_decode(escaped) != text) {
        __builtin_trap();
    }
    if (uri::percent_decode(text).size() > text.size()) {
        __builtin_trap();
    }
    check_form_encode(text);
    return 0;
}
