// Small texts of HTTP: reason phrases, seconds and rate-limit hints (dates: http_curl.cpp).
#include "platform/http/http_text.hpp"
#include "platform/text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace morvane::platform::http {

namespace {

using text::ascii_lower;
using text::equal_ignoring_case;
using text::is_alpha;
using text::is_digit;
using text::parse_decimal;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Whether `text` at `pos` starts with `word`, ignoring ASCII case.
bool starts_with_ci(std::string_view text, std::size_t pos, std::string_view word) {
    return equal_ignoring_case(text.substr(pos, word.size()), word);
}

// Reads a run of digits at `pos` into a value no greater than `max`; advances `pos` past the run.
// nullopt when there are no digits or the value exceeds `max`.
std::optional<std::int64_t> read_number(std::string_view text, std::size_t& pos, std::int64_t max) {
    const std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) {
        ++pos;
    }
    const auto value =
        parse_decimal(text.substr(start, pos - start), static_cast<std::uint64_t>(max));
    if (!value) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*value);
}

struct StatusText {
    long code;
    std::string_view text;
};

constexpr std::array<StatusText, 62> kStatusTexts = {{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

}  // namespace

std::string reason_phrase(long status) {
    for (const StatusText& s : kStatusTexts) {
        if (s.code == status) {
            return std::string(s.text);
        }
    }
    return "";
}

// Space, tab, CR and LF around the digits are allowed; a sign, a fraction or a number beyond
// long long gives nullopt.
std::optional<long long> parse_seconds(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(text[begin])) {
        ++begin;
    }
    while (end > begin && is_space(text[end - 1])) {
        --end;
    }
    const auto value =
        parse_decimal(text.substr(begin, end - begin),
                      static_cast<std::uint64_t>(std::numeric_limits<long long>::max()));
    if (!value) {
        return std::nullopt;
    }
    return static_cast<long long>(*value);
}

// Looks for a number (digits not inside a word, a signed or a longer number), optional white space
// and "millisecond(s)" or "second(s)" as a word, whatever the sentence around it says. The first
// such wait that fits in milliseconds wins; one that would overflow is skipped.
std::optional<std::chrono::milliseconds> wait_from_rate_limit_body(std::string_view body) {
    using Rep = std::chrono::milliseconds::rep;
    constexpr Rep kMaxMs = std::numeric_limits<Rep>::max();
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (!is_digit(body[i]) ||
            (i > 0 && (is_digit(body[i - 1]) || is_alpha(body[i - 1]) || body[i - 1] == '.' ||
                       body[i - 1] == '-' || body[i - 1] == '+'))) {
            continue;
        }
        std::size_t pos = i;
        const auto n = read_number(body, pos, kMaxMs);
        // The digits hold no other number: the search goes on after them.
        i = pos - 1;
        if (!n || (pos < body.size() && body[pos] == '.')) {
            continue;  // too large, or a fraction
        }
        while (pos < body.size() && is_space(body[pos])) {
            ++pos;
        }
        Rep scale = 0;
        std::size_t unit_end = pos;
        if (starts_with_ci(body, pos, "millisecond")) {
            scale = 1;
            unit_end = pos + 11;
        } else if (starts_with_ci(body, pos, "second")) {
            scale = 1000;
            unit_end = pos + 6;
        } else {
            continue;
        }
        if (unit_end < body.size() && ascii_lower(body[unit_end]) == 's') {
            ++unit_end;
        }
        if (unit_end < body.size() && is_alpha(body[unit_end])) {
            continue;
        }
        if (*n > kMaxMs / scale) {
            continue;
        }
        return std::chrono::milliseconds{static_cast<Rep>(*n * scale)};
    }
    return std::nullopt;
}

}  // namespace morvane::platform::http
