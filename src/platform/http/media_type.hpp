// Media types with parameters (RFC 2045, RFC 2231), as used by Content-Disposition, and the file
// name a download is saved under.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::platform {

struct MediaType {
    std::string type;                           // lower-cased, e.g. "attachment" or "text/html"
    std::map<std::string, std::string> params;  // keys lower-cased; values decoded
};

// Parses "type; name=value; name="quoted value"; name*=utf-8''%E2%82%AC; name*0=a; name*1=b".
// Values may be tokens or quoted strings; RFC 2231 extended values with the charsets utf-8 or
// us-ascii and continuations are joined and decoded. Per name, "name*" wins over "name*0"...,
// which wins over "name"; an extended value that cannot be decoded (another charset, a bad %
// escape) is ignored and the next form is used. Fails (nullopt) on a malformed header or a
// duplicate parameter.
std::optional<MediaType> parse_media_type(std::string_view header);

// Reduces a name taken from a server (a Content-Disposition file name, or an address's decoded
// path) to a file name that is safe to create inside the destination folder: "/" and "\" are
// both separators, "." and ".." segments are resolved and the last segment is kept. Fails
// (nullopt) when the name is empty, ends with a separator, holds a NUL byte, or reduces to
// nothing, "." or "..". Characters that Windows forbids in names (control characters and
// <>:"|?*) become "_", trailing dots and spaces are dropped, and a Windows device name (CON,
// PRN, AUX, NUL, COM1-9, LPT1-9, with or without extension, any letter case) gets a leading "_".
std::optional<std::string> safe_file_name(std::string_view name);

}  // namespace morvane::platform
