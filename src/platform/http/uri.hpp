// Addresses: parsing, serialising, escaping and redacting URIs (RFC 3986).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::platform::uri {

// A parsed URI reference. Components keep their escaped form.
struct Uri {
    std::string scheme;                   // lower-cased; empty for a relative reference
    bool has_authority = false;           // "//" was present
    std::optional<std::string> userinfo;  // before "@", escaped
    std::string host;                     // as written (not lower-cased); IP literals keep brackets
    std::string port;                     // digits only, may be empty
    std::string path;                     // escaped
    std::optional<std::string> query;     // after "?", escaped
    std::optional<std::string> fragment;  // after "#", escaped
    std::string opaque;  // the path of "scheme:rest" when rest does not start with "/" (then
                         // `path` is empty); its query and fragment still go to their fields
};

// The strict form of the first line of an HTTP request: not empty, no control character (bytes
// below 0x20 and 0x7F), and either an absolute URI (scheme ":" rest) or a path starting with "/".
bool is_request_target(std::string_view text);

// Parses a URI reference. Fails (nullopt) on a malformed percent escape, an invalid host or port,
// a control character, or a colon in the first segment of a relative path. Other characters that
// may not stand in a component unescaped (a space in a path, say) are accepted and escaped by
// `serialize`.
std::optional<Uri> parse(std::string_view text);

// The server an address reaches, the same for every way of writing it.
struct Server {
    std::string host;           // lower-cased; IP literals keep brackets; empty when none is named
    std::string port;           // as written, else the scheme's own: "80" for http, else "443"
    bool port_written = false;  // the address writes a port

    // "host:port", one key per server whatever the address's letter case or written port.
    std::string key() const { return host + ":" + port; }
};

// The server of an address; nullopt when the text does not parse (see `parse`).
std::optional<Server> server_of(std::string_view address);

// Writes a parsed reference back; every byte that may not stand unescaped in its component is
// written as %XX (upper-case hex); valid escapes are kept as they are. An empty port is dropped
// with its ":". The authority is written when `has_authority` is set or `host` is not empty.
std::string serialize(const Uri& uri);

// parse then serialize; nullopt when the parse fails.
std::optional<std::string> normalize(std::string_view text);

// Escapes text as one path segment: letters, digits, "-", "_", ".", "~" and the sub-delimiters
// "!$&'()*+,;=" plus ":" and "@" stay; every other byte (also "/", "?", "#", "%", space and every
// byte of a non-ASCII character) becomes %XX with upper-case hex.
std::string escape_path_segment(std::string_view text);

// Form encoding of a query: pairs sorted by key (byte order, stable), each key and value escaped
// with " " as "+" and every byte other than ASCII letters, digits, "-", "_", ".", "~" as %XX,
// joined by "=" and "&".
std::string form_encode(std::vector<std::pair<std::string, std::string>> pairs);

// Decodes %XX escapes; a "%" that does not start a valid escape is kept as it is. "+" stays "+".
std::string percent_decode(std::string_view text);

// IP addresses, in network byte order. An IPv4 address is four decimal numbers from 0 to 255
// without leading zeros, joined by "." (RFC 3986's IPv4address); an IPv6 address is written as RFC
// 4291 has it, without brackets, its last 32 bits possibly as an IPv4 address. nullopt for any
// other text.
std::optional<std::array<unsigned char, 4>> parse_ipv4(std::string_view text);
std::optional<std::array<unsigned char, 16>> parse_ipv6(std::string_view text);

// The address with the password of its userinfo, if any, replaced by "***", so it can be
// printed; the rest of the text is kept as written. Text that does not parse is still redacted,
// greedily: from the first ":" after "//" (or "://") to the last "@".
std::string redact(std::string_view address);

}  // namespace morvane::platform::uri
