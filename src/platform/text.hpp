// ASCII character classes, letter case, decimal numbers and percent escapes, as protocols and the
// program's JSON keys use them (no locale involved).
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace morvane::platform::text {

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

constexpr bool is_alpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The value of a hex digit of either letter case; -1 for any other character.
constexpr int hex_value(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

constexpr bool is_hex_digit(char c) {
    return hex_value(c) >= 0;
}

// The text without leading and trailing spaces and tabs (HTTP's optional white space).
constexpr std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The number a text of decimal digits writes: the whole text is one or more ASCII digits (leading
// zeros allowed), with no sign and no white space. nullopt for any other text and for a number
// above `max`. Callers with stricter forms (no leading zeros, a bounded count of digits) check
// them first.
inline std::optional<std::uint64_t> parse_decimal(
    std::string_view digits, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    std::uint64_t value = 0;
    const char* const end = digits.data() + digits.size();
    const auto [stop, failure] = std::from_chars(digits.data(), end, value);
    if (failure != std::errc() || stop != end || value > max) {
        return std::nullopt;
    }
    return value;
}

constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = ascii_lower(c);
    }
    return out;
}

// Equal when compared without regard to ASCII letter case; other bytes must match exactly.
constexpr bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The byte that the escape "%XX" (hex digits of either case) at `pos` stands for; -1 when no
// valid escape starts there.
constexpr int escaped_byte(std::string_view text, std::size_t pos) {
    if (pos + 2 >= text.size() || text[pos] != '%') {
        return -1;
    }
    const int high = hex_value(text[pos + 1]);
    const int low = hex_value(text[pos + 2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The length of the longest prefix of `text` of at most `limit` bytes that ends on a UTF-8
// character boundary.
constexpr std::size_t utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text.size();
    }
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return end;
}

// What percent_decode does with a "%" that does not start a valid escape.
enum class BadEscape {
    keep,  // copy it as it is
    fail   // give up: the text is malformed
};

// Decodes the %XX escapes of a text; other bytes ("+" too) are copied. nullopt only when `bad` is
// BadEscape::fail and some "%" starts no valid escape.
inline std::optional<std::string> percent_decode(std::string_view text, BadEscape bad) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int byte = escaped_byte(text, i);
        if (byte >= 0) {
            out += static_cast<char>(byte);
            i += 2;
        } else if (text[i] == '%' && bad == BadEscape::fail) {
            return std::nullopt;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace morvane::platform::text
