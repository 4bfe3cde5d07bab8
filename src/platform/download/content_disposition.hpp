// The name a download is saved under: the file name a Content-Disposition header gives (RFC 6266,
// with RFC 8187's extended values and RFC 2231's continuations), and names from a server reduced
// to safe file names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane::platform::download {

// The decoded "filename" parameter of a Content-Disposition header such as
// "attachment; filename="a b.jar"", "attachment; filename*=utf-8''%E2%82%AC.jar" or
// "attachment; filename*0=a; filename*1=b.jar". nullopt when the header is malformed or names no
// file; the name may be empty, and is not yet reduced by `safe_file_name`.
//
// The header is a type ("attachment", or "type/subtype" as a media type writes it) and
// ";"-separated parameters whose values are tokens or quoted strings. It is refused whole when
// any of it breaks that form or a parameter comes twice ("name*0" and "name*0*" are the same one).
// Parameter names are read in any letter case. "filename*" (charset utf-8 or us-ascii,
// percent-decoded) wins over "filename*0", "filename*1"... joined up to the first gap (sections in
// the extended form decoded, the first with the charset), which win over the plain "filename"; a
// form that cannot be decoded (another charset, a bad % escape, no section 0) is passed over for
// the next.
std::optional<std::string> disposition_file_name(std::string_view header);

// Reduces a name taken from a server (a Content-Disposition file name, or an address's decoded
// path) to a file name that is safe to create inside the destination folder: "/" and "\" are
// both separators, "." and ".." segments are resolved and the last segment is kept. Fails
// (nullopt) when the name is empty, ends with a separator, holds a NUL byte, or reduces to
// nothing, "." or "..". Characters that Windows forbids in names (control characters and
// <>:"|?*) become "_", trailing dots and spaces are dropped, and a Windows device name (CON,
// PRN, AUX, NUL, COM1-9, LPT1-9, with or without extension, any letter case) gets a leading "_".
std::optional<std::string> safe_file_name(std::string_view name);

}  // namespace morvane::platform::download
