// The file name of a Content-Disposition header (RFC 6266, RFC 8187, RFC 2231) and safe file
// names for downloads.
#include "platform/download/content_disposition.hpp"
#include "platform/text.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace morvane::platform::download {

namespace {

using text::ascii_lowered;
using text::equal_ignoring_case;

bool is_ows(char c) {
    return c == ' ' || c == '\t';
}

// Visible ASCII except the separators ()<>@,;:\"/[]?= of RFC 2045.
bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f &&
           std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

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

// The type: a token, or "type/subtype" as a media type writes it. False when it is malformed.
bool skip_type(Cursor& cur) {
    if (cur.token().empty()) {
        return false;
    }
    if (!cur.at_end() && cur.peek() == '/') {
        ++cur.pos;
        return !cur.token().empty();
    }
    return true;
}

// Reads "name OWS = OWS value" at the cursor (after the ";" and OWS): the name lower-cased, the
// value unquoted.
std::optional<std::pair<std::string, std::string>> read_parameter(Cursor& cur) {
    const std::string_view name = cur.token();
    if (name.empty()) {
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
    return std::pair{ascii_lowered(name), std::move(value)};
}

// A parameter name in RFC 2231's terms: "name", "name*" (extended), "name*N" (section N) or
// "name*N*" (section N, extended). Any other name with a "*" is a plain name of its own.
struct ParamName {
    std::string_view base;
    bool extended = false;
    std::optional<std::size_t> section;
};

ParamName split_name(std::string_view name) {
    const ParamName plain{name, false, std::nullopt};
    const std::size_t star = name.find('*');
    if (star == std::string_view::npos || star == 0) {
        return plain;
    }
    std::string_view rest = name.substr(star + 1);
    if (rest.empty()) {
        return {name.substr(0, star), true, std::nullopt};
    }
    const bool extended = rest.back() == '*';
    if (extended) {
        rest.remove_suffix(1);
    }
    // A section number: decimal digits without a leading zero, short enough not to overflow.
    constexpr std::size_t kMaxSectionDigits = 9;
    if (rest.empty() || rest.size() > kMaxSectionDigits || (rest.size() > 1 && rest[0] == '0')) {
        return plain;
    }
    const auto n = text::parse_decimal(rest);
    if (!n) {
        return plain;
    }
    return {name.substr(0, star), extended, static_cast<std::size_t>(*n)};
}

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

struct Section {
    std::string value;
    bool extended = false;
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

// The forms of the file name a header gave.
struct FileNameForms {
    std::optional<std::string> plain;
    std::optional<std::string> extended;
    std::map<std::size_t, Section> sections;

    void add(const ParamName& name, std::string value) {
        if (name.section) {
            sections[*name.section] = Section{std::move(value), name.extended};
        } else if (name.extended) {
            extended = std::move(value);
        } else {
            plain = std::move(value);
        }
    }

    // "filename*", then "filename*0"..., then "filename": the first that decodes.
    std::optional<std::string> chosen() && {
        std::optional<std::string> value;
        if (extended) {
            value = decode_extended_initial(*extended);
        }
        if (!value && !sections.empty()) {
            value = join_sections(sections);
        }
        return value ? std::move(value) : std::move(plain);
    }
};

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

// Control characters and the characters <>:"|?* that Windows forbids in names.
bool is_forbidden_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || std::string_view("<>:\"|?*").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> disposition_file_name(std::string_view header) {
    Cursor cur{header};
    cur.skip_ows();
    if (!skip_type(cur)) {
        return std::nullopt;
    }
    FileNameForms file_name;
    std::set<std::string, std::less<>> seen;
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
        auto& [name, value] = *param;
        const ParamName parts = split_name(name);
        // "name*0" and "name*0*" are the same section given twice.
        const std::string_view once = parts.section && parts.extended
                                          ? std::string_view(name).substr(0, name.size() - 1)
                                          : std::string_view(name);
        if (!seen.emplace(once).second) {
            return std::nullopt;
        }
        if (parts.base == "filename") {
            file_name.add(parts, std::move(value));
        }
    }
    return std::move(file_name).chosen();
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

}  // namespace morvane::platform::download
