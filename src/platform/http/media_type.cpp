// Media types with parameters (RFC 2045 §5.1, RFC 2231) and safe file names for downloads.
#include "platform/http/media_type.hpp"
#include "platform/text.hpp"

#include <array>
#include <cstddef>
#include <set>
#include <utility>
#include <vector>

namespace morvane::platform {

namespace {

bool is_ows(char c) {
    return c == ' ' || c == '\t';
}

// Visible ASCII except the separators ()<>@,;:\"/[]?= of RFC 2045.
bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) {
        return false;
    }
    switch (c) {
        case '(':
        case ')':
        case '<':
        case '>':
        case '@':
        case ',':
        case ';':
        case ':':
        case '\\':
        case '"':
        case '/':
        case '[':
        case ']':
        case '?':
        case '=':
            return false;
        default:
            return true;
    }
}

using text::ascii_lowered;
using text::equal_ignoring_case;

// A cursor over the header text.
struct Cursor {
    std::string_view text;
    std::size_t pos = 0;

    bool at_end() const { return pos >= text.size(); }
    char peek() const { return text[pos]; }
    void skip_ows() {
        while (!at_end() && is_ows(peek())) {
            ++pos;
        }
    }
    std::string_view token() {
        const std::size_t start = pos;
        while (!at_end() && is_token_char(peek())) {
            ++pos;
        }
        return text.substr(start, pos - start);
    }
    // Reads a quoted-string starting at the opening quote; nullopt when it is unterminated or a
    // backslash ends the text.
    std::optional<std::string> quoted_string() {
        ++pos;  // opening quote
        std::string out;
        while (!at_end()) {
            const char c = text[pos++];
            if (c == '"') {
                return out;
            }
            if (c == '\\') {
                if (at_end()) {
                    return std::nullopt;
                }
                out.push_back(text[pos++]);
            } else {
                out.push_back(c);
            }
        }
        return std::nullopt;
    }
};

// Splits "charset'language'encoded" and decodes it. nullopt when the form is wrong, the charset
// is neither utf-8 nor us-ascii, or an escape is invalid.
std::optional<std::string> decode_extended_initial(std::string_view value) {
    const std::size_t q1 = value.find('\'');
    if (q1 == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t q2 = value.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view charset = value.substr(0, q1);
    if (!equal_ignoring_case(charset, "utf-8") && !equal_ignoring_case(charset, "us-ascii")) {
        return std::nullopt;
    }
    return text::percent_decode(value.substr(q2 + 1), text::BadEscape::fail);
}

// How a raw attribute name relates to RFC 2231: "name", "name*", "name*N" or "name*N*".
struct AttributeName {
    std::string base;
    bool extended = false;
    std::optional<std::size_t> section;
};

AttributeName split_attribute(const std::string& key) {
    const std::size_t star = key.find('*');
    if (star == std::string::npos || star == 0) {
        return {key, false, std::nullopt};
    }
    std::string_view rest = std::string_view(key).substr(star + 1);
    bool extended = false;
    if (!rest.empty() && rest.back() == '*') {
        extended = true;
        rest.remove_suffix(1);
    }
    if (rest.empty()) {
        // "name*" (or "name**", which is not a valid form).
        if (key.size() - star == 1) {
            return {key.substr(0, star), true, std::nullopt};
        }
        return {key, false, std::nullopt};
    }
    // A section number: decimal digits without a leading zero, short enough not to overflow.
    constexpr std::size_t kMaxSectionDigits = 9;
    if (rest.size() > kMaxSectionDigits || (rest.size() > 1 && rest.front() == '0')) {
        return {key, false, std::nullopt};
    }
    const auto n = text::parse_decimal(rest);
    if (!n) {
        return {key, false, std::nullopt};
    }
    return {key.substr(0, star), extended, static_cast<std::size_t>(*n)};
}

struct Section {
    std::string value;
    bool extended = false;
};

// All forms of one parameter name seen in a header.
struct ParamForms {
    std::optional<std::string> plain;
    std::optional<std::string> extended;
    std::map<std::size_t, Section> sections;
};

// Joins sections 0, 1, ... up to the first gap. Section 0 in extended form carries the charset;
// later extended sections are only percent-decoded. nullopt when section 0 is missing or any
// section fails to decode.
std::optional<std::string> join_sections(const std::map<std::size_t, Section>& sections) {
    if (sections.find(0) == sections.end()) {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t n = 0;; ++n) {
        const auto it = sections.find(n);
        if (it == sections.end()) {
            break;
        }
        const Section& s = it->second;
        std::optional<std::string> part;
        if (!s.extended) {
            part = s.value;
        } else if (n == 0) {
            part = decode_extended_initial(s.value);
        } else {
            part = text::percent_decode(s.value, text::BadEscape::fail);
        }
        if (!part) {
            return std::nullopt;
        }
        out += *part;
    }
    return out;
}

// Reads "attribute OWS = OWS value" at the cursor (after the ";" and OWS).
std::optional<std::pair<std::string, std::string>> read_parameter(Cursor& cur) {
    const std::string_view attribute = cur.token();
    if (attribute.empty()) {
        return std::nullopt;
    }
    cur.skip_ows();
    if (cur.at_end() || cur.peek() != '=') {
        return std::nullopt;
    }
    ++cur.pos;
    cur.skip_ows();
    if (cur.at_end()) {
        return std::nullopt;
    }
    std::string value;
    if (cur.peek() == '"') {
        auto quoted = cur.quoted_string();
        if (!quoted) {
            return std::nullopt;
        }
        value = std::move(*quoted);
    } else {
        const std::string_view tok = cur.token();
        if (tok.empty()) {
            return std::nullopt;
        }
        value = std::string(tok);
    }
    return std::pair{ascii_lowered(attribute), std::move(value)};
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Windows device names, compared case-insensitively with the part of a name before its first dot.
bool is_device_name(std::string_view name) {
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') {
        stem.remove_suffix(1);
    }
    static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
    for (const std::string_view d : kPlain) {
        if (equal_ignoring_case(stem, d)) {
            return true;
        }
    }
    if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
        const std::string_view prefix = stem.substr(0, 3);
        return equal_ignoring_case(prefix, "com") || equal_ignoring_case(prefix, "lpt");
    }
    return false;
}

bool is_forbidden_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
        return true;
    }
    switch (c) {
        case '<':
        case '>':
        case ':':
        case '"':
        case '|':
        case '?':
        case '*':
            return true;
        default:
            return false;
    }
}

// The type and subtype, lower-cased ("text/plain"; a type alone is taken as it is).
std::optional<std::string> read_type(Cursor& cur) {
    const std::string_view type = cur.token();
    if (type.empty()) {
        return std::nullopt;
    }
    std::string read = ascii_lowered(type);
    if (!cur.at_end() && cur.peek() == '/') {
        ++cur.pos;
        const std::string_view subtype = cur.token();
        if (subtype.empty()) {
            return std::nullopt;
        }
        read += '/';
        read += ascii_lowered(subtype);
    }
    return read;
}

// Files a parameter under its name's forms. False when it gives a section already given.
bool file_parameter(std::map<std::string, ParamForms>& forms, const std::string& key,
                    std::string value) {
    AttributeName name = split_attribute(key);
    ParamForms& f = forms[name.base];
    if (name.section) {
        // "name*0" and "name*0*" are the same section given twice.
        return f.sections.emplace(*name.section, Section{std::move(value), name.extended}).second;
    }
    if (name.extended) {
        f.extended = std::move(value);
    } else {
        f.plain = std::move(value);
    }
    return true;
}

// The parameters after the type, each ";"-separated, by name and form; nullopt when one is
// malformed or a name comes twice.
std::optional<std::map<std::string, ParamForms>> read_parameters(Cursor& cur) {
    std::map<std::string, ParamForms> forms;
    std::set<std::string> seen;  // raw attribute names, to find duplicates
    for (;;) {
        cur.skip_ows();
        if (cur.at_end()) {
            break;
        }
        if (cur.peek() != ';') {
            return std::nullopt;
        }
        ++cur.pos;
        cur.skip_ows();
        if (cur.at_end()) {
            break;  // a trailing ";"
        }
        auto param = read_parameter(cur);
        if (!param) {
            return std::nullopt;
        }
        auto& [key, value] = *param;
        if (!seen.insert(key).second || !file_parameter(forms, key, std::move(value))) {
            return std::nullopt;
        }
    }
    return forms;
}

// Precedence per name: "name*", then "name*0"..., then plain "name". A form that cannot be
// decoded (unknown charset, bad escape, no section 0) is ignored and the next one is used.
void choose_values(std::map<std::string, ParamForms>& forms,
                   std::map<std::string, std::string>& params) {
    for (auto& [base, f] : forms) {
        std::optional<std::string> value;
        if (f.extended) {
            value = decode_extended_initial(*f.extended);
        }
        if (!value && !f.sections.empty()) {
            value = join_sections(f.sections);
        }
        if (!value && f.plain) {
            value = std::move(f.plain);
        }
        if (value) {
            params.emplace(base, std::move(*value));
        }
    }
}

}  // namespace

std::optional<MediaType> parse_media_type(std::string_view header) {
    Cursor cur{header};
    cur.skip_ows();
    auto type = read_type(cur);
    if (!type) {
        return std::nullopt;
    }
    auto forms = read_parameters(cur);
    if (!forms) {
        return std::nullopt;
    }
    MediaType result;
    result.type = std::move(*type);
    choose_values(*forms, result.params);
    return result;
}

std::optional<std::string> safe_file_name(std::string_view name) {
    if (name.empty() || is_separator(name.back()) || name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // Resolve "." and ".." over the segments; ".." above the start stays at the start.
    std::vector<std::string_view> stack;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !is_separator(name[end])) {
            ++end;
        }
        const std::string_view segment = name.substr(start, end - start);
        if (segment == "..") {
            if (!stack.empty()) {
                stack.pop_back();
            }
        } else if (!segment.empty() && segment != ".") {
            stack.push_back(segment);
        }
        start = end + 1;
    }
    if (stack.empty()) {
        return std::nullopt;
    }
    std::string out(stack.back());
    for (char& c : out) {
        if (is_forbidden_char(c)) {
            c = '_';
        }
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) {
        out.pop_back();
    }
    if (out.empty()) {
        return std::nullopt;
    }
    if (is_device_name(out)) {
        out.insert(out.begin(), '_');
    }
    return out;
}

}  // namespace morvane::platform
