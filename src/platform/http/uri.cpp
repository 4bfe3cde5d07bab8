/*
 * Takes URI text apart, checks it, puts it back together and escapes or hides parts of it. parse
 * checks the bytes, lets split cut the text into views and copies those into a Uri; serialize goes
 * the other way, and normalize chains the two. server_of and redact start from parse too, but
 * redact falls back to a cruder scan of the split text when parse refuses it. No state is kept
 * between calls, so the functions can be called in any order. The views that split returns point
 * into the caller's text and must not outlive it.
 */
#include "platform/http/uri.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace morvane::platform::uri {
namespace {

// Upper case, so escapes made here read "%2F"; escapes copied from the input keep their own case.
constexpr char kHexDigits[] = "0123456789ABCDEF";

using text::is_alpha;
using text::is_digit;
using text::is_hex_digit;

// Takes an unsigned char because a signed one would be negative from 0x80 up and count as below
// 0x20.
bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

bool is_unreserved(unsigned char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(unsigned char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

// Characters that stand unescaped in each component; "%" is handled apart.
bool in_reg_name(unsigned char c) {
    return is_unreserved(c) || is_sub_delim(c);
}
// The sets nest from here: each calls the one before and adds one character, so loosening one
// loosens every later one. in_reg_name also decides which hosts parse accepts, not just what gets
// escaped.
bool in_userinfo(unsigned char c) {
    return in_reg_name(c) || c == ':';
}
bool in_pchar(unsigned char c) {
    return in_userinfo(c) || c == '@';
}
bool in_path(unsigned char c) {
    return in_pchar(c) || c == '/';
}
bool in_query(unsigned char c) {
    return in_path(c) || c == '?';
}

// True when text[i] is "%" followed by two hex digits.
bool escape_at(std::string_view text, std::size_t i) {
    // Tests >= 0 and not > 0, so that "%00", whose byte is zero, counts as an escape.
    return text::escaped_byte(text, i) >= 0;
}

void append_byte_escape(std::string& out, unsigned char c) {
    out += '%';
    // High half first: "/" is 0x2F, so digits 2 and 15 give "%2F".
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0x0F];
}

// Appends text, escaping every byte not allowed in the component; valid escapes are copied.
void append_escaped(std::string& out, std::string_view text, bool (*allowed)(unsigned char)) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Tested before the allowed set, which holds no "%": a valid "%20" would otherwise turn
        // into "%2520". A "%" that starts no escape falls through and becomes "%25".
        if (escape_at(text, i)) {
            out.append(text.substr(i, 3));
            // Together with the loop's own ++i this steps over the three characters of the escape.
            i += 2;
        } else if (allowed(c)) {
            out += static_cast<char>(c);
        } else {
            append_byte_escape(out, c);
        }
    }
}

bool valid_scheme(std::string_view text) {
    // The empty check also guards text[0] and the begin() + 1 below.
    if (text.empty() || !is_alpha(text[0])) {
        return false;
    }
    return std::all_of(text.begin() + 1, text.end(), [](char c) {
        return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
    });
}

// True for empty text, which parse_authority relies on for addresses without a port.
bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), is_digit);
}

// True for empty text as well, so callers rule that out by their own length checks.
bool all_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), is_hex_digit);
}

// dec-octet: 0-255 without leading zeros; nullopt for any other text.
std::optional<unsigned char> dec_octet(std::string_view text) {
    // A lone "0" passes, while "00" and "07" do not.
    if (text.size() > 3 || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    const auto value = text::parse_decimal(text, 255);
    if (!value) {
        return std::nullopt;
    }
    return static_cast<unsigned char>(*value);
}

// IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ).
bool valid_ip_future(std::string_view text) {
    // The shortest valid form, "v1.a", has four characters.
    if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) {
        return false;
    }
    const std::size_t dot = text.find('.');
    // A dot before index 2 leaves no hex digit after the "v"; a dot at the end leaves nothing
    // behind it.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= text.size()) {
        return false;
    }
    if (!all_hex(text.substr(1, dot - 1))) {
        return false;
    }
    const std::string_view rest = text.substr(dot + 1);
    return std::all_of(rest.begin(), rest.end(),
                       [](char c) { return in_userinfo(static_cast<unsigned char>(c)); });
}

// An IP-literal with its brackets.
bool valid_ip_literal(std::string_view host) {
    // The size check keeps front() and back() off an empty view and size() - 2 from wrapping
    // around.
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') {
        return false;
    }
    const std::string_view inner = host.substr(1, host.size() - 2);
    // "v" is no hex digit and so cannot begin an IPv6 address; this one letter is enough to pick
    // the grammar. Empty brackets go on to parse_ipv6, which refuses them for having no groups.
    if (!inner.empty() && (inner[0] == 'v' || inner[0] == 'V')) {
        return valid_ip_future(inner);
    }
    return parse_ipv6(inner).has_value();
}

// reg-name (which includes IPv4 addresses): unreserved, sub-delims and escapes; may be empty.
bool valid_reg_name(std::string_view host) {
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (escape_at(host, i)) {
            i += 2;
        } else if (!in_reg_name(static_cast<unsigned char>(host[i]))) {
            return false;
        }
    }
    return true;
}

// The components of a reference as found by the split of RFC 3986 appendix B; no validation.
struct Components {
    std::string_view scheme;  // as written
    bool has_authority = false;
    // Lets redact turn offsets within the authority into offsets within the whole text.
    std::size_t authority_pos = 0;  // offset of the authority in the text
    std::string_view authority;
    std::string_view path;
    bool has_query = false;
    std::string_view query;
    bool has_fragment = false;
    std::string_view fragment;
};

Components split(std::string_view text) {
    Components parts;
    std::size_t pos = 0;
    // A scheme's colon must come before any "/", "?" or "#", so "/a:b" has no scheme. When the
    // text before the colon is no valid scheme, pos stays 0 and that text is read again as path.
    const std::size_t delim = text.find_first_of(":/?#");
    if (delim != std::string_view::npos && text[delim] == ':' &&
        valid_scheme(text.substr(0, delim))) {
        parts.scheme = text.substr(0, delim);
        pos = delim + 1;
    }
    // pos may equal size() here, as for "a:"; substr then gives an empty view and does not throw.
    if (text.substr(pos, 2) == "//") {
        parts.has_authority = true;
        pos += 2;
        std::size_t end = text.find_first_of("/?#", pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        parts.authority_pos = pos;
        parts.authority = text.substr(pos, end - pos);
        pos = end;
    }
    std::size_t path_end = text.find_first_of("?#", pos);
    if (path_end == std::string_view::npos) {
        path_end = text.size();
    }
    parts.path = text.substr(pos, path_end - pos);
    pos = path_end;
    if (pos < text.size() && text[pos] == '?') {
        // A further "?" belongs to the query, so the search is for "#" alone.
        std::size_t end = text.find('#', pos + 1);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        parts.has_query = true;
        parts.query = text.substr(pos + 1, end - pos - 1);
        pos = end;
    }
    if (pos < text.size() && text[pos] == '#') {
        parts.has_fragment = true;
        parts.fragment = text.substr(pos + 1);
    }
    return parts;
}

// No control character, and every "%" starts a valid escape.
bool clean_bytes(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Spaces and bytes from 0x80 up pass. parse still refuses them in a host or port;
        // elsewhere they stay raw in the Uri until serialize escapes them.
        if (is_control(c) || (c == '%' && !escape_at(text, i))) {
            return false;
        }
    }
    return true;
}

// Fills userinfo, host and port from an authority; false when the host or port is invalid.
bool parse_authority(std::string_view authority, Uri& uri) {
    // The last "@" ends the userinfo: "a@b@h" gives userinfo "a@b" and host "h", and serialize
    // later writes the inner one as "%40".
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        // Stored before the host is checked, so uri is partly filled when the result is false;
        // parse then discards it.
        uri.userinfo = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view port;
    // An IPv6 address has colons of its own, so the port is looked for after the "]". "[::1]:80"
    // splits into "[::1]" and "80", while "[::1]80" is refused.
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                return false;
            }
            port = rest.substr(1);
        }
        if (!valid_ip_literal(host)) {
            return false;
        }
    } else {
        // The first colon starts the port; "h:1:2" leaves "1:2", which fails the digit check
        // below. Without a colon, npos as the length takes the whole text as host.
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
        }
        if (!valid_reg_name(host)) {
            return false;
        }
    }
    // "h:" passes with an empty port and so gives the same Uri as "h". The digits are stored as
    // text, without a range check here.
    if (!all_digits(port)) {
        return false;
    }
    uri.host = std::string(host);
    uri.port = std::string(port);
    return true;
}

// Replaces text[from, to) with "***".
std::string splice_password(std::string_view text, std::size_t from, std::size_t to) {
    // Both offsets count from the start of text. An empty range, from an empty password, still
    // gets the stars.
    std::string out(text.substr(0, from));
    out += "***";
    out.append(text.substr(to));
    return out;
}

}  // namespace

// Reads three octets up to their dots and gives all remaining text to the fourth, so "1.2.3.4.5"
// fails on "4.5".
std::optional<std::array<unsigned char, 4>> parse_ipv4(std::string_view text) {
    std::array<unsigned char, 4> bytes{};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t dot = text.find('.');
        const std::string_view octet = text.substr(0, i < 3 ? dot : std::string_view::npos);
        const auto value = dec_octet(octet);
        // A missing dot has to be caught before dot + 1 below, where npos would wrap to 0.
        if ((i < 3 && dot == std::string_view::npos) || !value) {
            return std::nullopt;
        }
        bytes[i] = *value;
        text.remove_prefix(i < 3 ? dot + 1 : text.size());
    }
    return bytes;
}

namespace {

// An IPv6 address's groups as written: those before a "::", those after it, and a final IPv4
// part standing for the last two groups.
struct Ipv6Groups {
    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    bool gap = false;  // a "::" was written
    std::optional<std::array<unsigned char, 4>> ipv4;
};

// Reads the groups, nullopt when they are not well-formed; their count is not checked here.
std::optional<Ipv6Groups> read_ipv6_groups(std::string_view text) {
    Ipv6Groups read;
    // The loop recognises a "::" only behind a group, so a leading one is taken off first;
    // otherwise the empty first group would be refused. For "::" alone the loop does not run,
    // leaving a gap and no groups.
    if (text.rfind("::", 0) == 0) {
        read.gap = true;
        text.remove_prefix(2);
    }
    while (!text.empty()) {
        // Chosen anew on each pass, because gap can be set in the middle of the text.
        auto& groups = read.gap ? read.tail : read.head;
        const auto end = text.find(':');
        const auto group = text.substr(0, end);
        // Only a last group, with no colon after it, may be IPv4. An earlier dotted one fails the
        // hex check below.
        if (end == std::string_view::npos && group.find('.') != std::string_view::npos) {
            read.ipv4 = parse_ipv4(group);
            if (!read.ipv4) {
                return std::nullopt;
            }
            break;
        }
        // Four digits at most keep value within 16 bits. An empty group comes from a single
        // leading ":" or from ":::".
        if (group.empty() || group.size() > 4 || !all_hex(group)) {
            return std::nullopt;
        }
        std::uint16_t value = 0;
        for (char c : group) {
            value = static_cast<std::uint16_t>(value * 16 + text::hex_value(c));
        }
        groups.push_back(value);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
        // The group's own colon is already removed, so another one here completes a "::": "1::2"
        // has ":2" left. A second "::" is refused, since the zeros could then be shared out in
        // more than one way.
        if (!text.empty() && text.front() == ':') {
            if (read.gap) {
                return std::nullopt;
            }
            read.gap = true;
            text.remove_prefix(1);
        } else if (text.empty()) {
            // A single colon at the end, as in "1:", is refused; "1::" takes the branch above and
            // ends the loop normally.
            return std::nullopt;
        }
    }
    return read;
}

}  // namespace

// IPv6address: eight 16-bit groups, or fewer with one "::" standing for the zero groups left out;
// the last two groups may be written as an IPv4 address.
std::optional<std::array<unsigned char, 16>> parse_ipv6(std::string_view text) {
    const auto read = read_ipv6_groups(text);
    if (!read) {
        return std::nullopt;
    }
    const auto& [head, tail, gap, ipv4] = *read;
    const std::size_t groups = head.size() + tail.size() + (ipv4 ? 2 : 0);
    // A "::" must stand for at least one group, so eight written groups beside it are too many.
    if (groups > 8 || (!gap && groups != 8) || (gap && groups == 8)) {
        return std::nullopt;
    }
    std::array<unsigned char, 16> bytes{};
    std::size_t at = 0;
    for (const auto value : head) {
        bytes[at++] = static_cast<unsigned char>(value >> 8);
        bytes[at++] = static_cast<unsigned char>(value & 0xff);
    }
    at = 16 - 2 * tail.size() - (ipv4 ? 4 : 0);
    for (const auto value : tail) {
        bytes[at++] = static_cast<unsigned char>(value >> 8);
        bytes[at++] = static_cast<unsigned char>(value & 0xff);
    }
    if (ipv4) {
        std::copy(ipv4->begin(), ipv4->end(), bytes.begin() + 12);
    }
    return bytes;
}

// Past the leading "/" or the scheme, the text is searched for control characters but not parsed.
// "*" has neither start and is refused.
bool is_request_target(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
        return false;
    }
    if (text[0] == '/') {
        return true;
    }
    const std::size_t colon = text.find(':');
    return colon != std::string_view::npos && valid_scheme(text.substr(0, colon));
}

// Lowers the scheme and copies the other components as written, escapes included. Empty text is
// accepted and gives a Uri with empty parts.
std::optional<Uri> parse(std::string_view text) {
    if (!clean_bytes(text)) {
        return std::nullopt;
    }
    const Components parts = split(text);
    Uri uri;
    uri.scheme = text::ascii_lowered(parts.scheme);
    uri.has_authority = parts.has_authority;
    if (parts.has_authority && !parse_authority(parts.authority, uri)) {
        return std::nullopt;
    }
    if (parts.scheme.empty() && !parts.has_authority) {
        // "1a:b": a colon in the first segment of a relative path would read as a scheme.
        const std::string_view first = parts.path.substr(0, parts.path.find('/'));
        if (first.find(':') != std::string_view::npos) {
            return std::nullopt;
        }
    }
    // After a scheme, a path without a leading "/" goes to opaque: "mailto:a@b" stores "a@b"
    // there, while "file:/x" fills path. At most one of the two is set.
    if (!parts.scheme.empty() && !parts.has_authority && !parts.path.empty() &&
        parts.path[0] != '/') {
        uri.opaque = std::string(parts.path);
    } else {
        uri.path = std::string(parts.path);
    }
    // An empty query is stored too, so that serialize writes its "?" back.
    if (parts.has_query) {
        uri.query = std::string(parts.query);
    }
    if (parts.has_fragment) {
        uri.fragment = std::string(parts.fragment);
    }
    return uri;
}

std::optional<Server> server_of(std::string_view address) {
    auto parsed = parse(address);
    if (!parsed) {
        return std::nullopt;
    }
    Server server;
    server.host = text::ascii_lowered(parsed->host);
    server.port_written = !parsed->port.empty();
    if (server.port_written) {
        server.port = std::move(parsed->port);
    } else {
        // The plain comparison works because parse has lowered the scheme. Any other scheme, or
        // none, gets 443.
        server.port = parsed->scheme == "http" ? "80" : "443";
    }
    return server;
}

std::string serialize(const Uri& uri) {
    std::string out;
    if (!uri.scheme.empty()) {
        out += text::ascii_lowered(uri.scheme);
        out += ':';
    }
    // A host alone is enough for the "//", so a Uri built without setting has_authority is still
    // written in full.
    const bool authority = uri.has_authority || !uri.host.empty();
    if (authority) {
        out += "//";
        if (uri.userinfo) {
            append_escaped(out, *uri.userinfo, in_userinfo);
            out += '@';
        }
        // An IP literal is copied as it is, since in_reg_name allows neither brackets nor colons
        // and would turn "[::1]" into "%5B%3A%3A1%5D".
        if (valid_ip_literal(uri.host)) {
            out += uri.host;
        } else {
            append_escaped(out, uri.host, in_reg_name);
        }
        if (!uri.port.empty()) {
            out += ':';
            out += uri.port;
        }
    }
    // path wins when both are filled.
    if (uri.path.empty() && !uri.opaque.empty()) {
        append_escaped(out, uri.opaque, in_path);
    } else {
        const std::string_view path = uri.path;
        // Without the slash, host "h" and path "a" would merge into "ha". The two branches below
        // guard paths without an authority: "//a" becomes "/.//a" and "a:b" becomes "./a:b".
        if (authority && !path.empty() && path[0] != '/') {
            out += '/';
        } else if (!authority && path.substr(0, 2) == "//") {
            out += "/.";  // keeps "//" from reading as an authority
        } else if (!authority && uri.scheme.empty() &&
                   path.substr(0, path.find('/')).find(':') != std::string_view::npos) {
            out += "./";  // keeps the first segment from reading as a scheme
        }
        append_escaped(out, path, in_path);
    }
    if (uri.query) {
        out += '?';
        append_escaped(out, *uri.query, in_query);
    }
    if (uri.fragment) {
        out += '#';
        // A fragment may hold the same characters as a query; a "#" inside it becomes "%23".
        append_escaped(out, *uri.fragment, in_query);
    }
    return out;
}

// "a b%20c" becomes "a%20b%20c". Letter case of the host, a written default port and "." segments
// are left alone.
std::optional<std::string> normalize(std::string_view text) {
    auto uri = parse(text);
    if (!uri) {
        return std::nullopt;
    }
    return serialize(*uri);
}

// Takes raw text, unlike append_escaped: "%" becomes "%25" even before two hex digits, so escaped
// input would be escaped twice. "/" becomes "%2F", which keeps the result within one segment.
std::string escape_path_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_pchar(c)) {
            out += ch;
        } else {
            append_byte_escape(out, c);
        }
    }
    return out;
}

std::string form_encode(std::vector<std::pair<std::string, std::string>> pairs) {
    // Stable, so pairs with the same key keep the order they were given in. The sort works on the
    // function's own copy.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto encode = [](std::string& out, std::string_view text) {
        for (char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            if (is_unreserved(c)) {
                out += ch;
            } else if (c == ' ') {
                // A literal "+" is not unreserved and becomes "%2B", so it stays distinct from a
                // space.
                out += '+';
            } else {
                append_byte_escape(out, c);
            }
        }
    };
    std::string out;
    for (const auto& [key, value] : pairs) {
        // Works as a test for the first pair even with empty keys and values, since each pair adds
        // at least "=".
        if (!out.empty()) {
            out += '&';
        }
        encode(out, key);
        out += '=';
        encode(out, value);
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    // The dereference counts on the keep mode giving a result for any text.
    return *text::percent_decode(text, text::BadEscape::keep);
}

std::string redact(std::string_view address) {
    // split accepts any text, so its offsets serve both the parsed case and the fallback.
    const Components parts = split(address);
    if (parse(address)) {
        if (!parts.has_authority) {
            return std::string(address);
        }
        const std::size_t at = parts.authority.rfind('@');
        if (at == std::string_view::npos) {
            return std::string(address);
        }
        // The first colon ends the user name, so a password may hold more of them: "u:p:q@h"
        // becomes "u:***@h".
        const std::size_t colon = parts.authority.substr(0, at).find(':');
        if (colon == std::string_view::npos) {
            return std::string(address);
        }
        return splice_password(address, parts.authority_pos + colon + 1, parts.authority_pos + at);
    }
    // Not an address: greedy scan from the first ":" after "//" to the last "@", so that a
    // password holding "/", "?" or "#" is covered too.
    std::size_t start = std::string_view::npos;
    if (parts.has_authority) {
        start = parts.authority_pos;
    } else if (const std::size_t mark = address.find("://"); mark != std::string_view::npos) {
        start = mark + 3;
    }
    if (start == std::string_view::npos) {
        return std::string(address);
    }
    const std::size_t at = address.rfind('@');
    const std::size_t colon = address.find(':', start);
    if (at == std::string_view::npos || at < start || colon == std::string_view::npos ||
        colon > at) {
        return std::string(address);
    }
    return splice_password(address, colon + 1, at);
}

}  // namespace morvane::platform::uri
