// Small texts of HTTP: reason phrases, dates and rate-limit hints.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::platform::http {

// The standard reason phrase of a status code ("Not Found" for 404); empty for a code without one.
std::string reason_phrase(long status);

// Reads an HTTP date as libcurl does: the IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the
// obsolete RFC 850 and asctime forms, and the looser forms libcurl also takes (other zones and
// offsets, no day name). nullopt for what is no date, a date before 1583 and one the clock
// cannot represent.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

// A non-negative whole number of seconds as sent in Retry-After or x-ratelimit-reset; nullopt
// when the text is anything else (surrounding white space is allowed).
std::optional<long long> parse_seconds(std::string_view text);

// The wait that a catalogue's 429 body asks for, the first number of milliseconds or seconds it
// names, whatever the words around it: "... retry after 141 milliseconds" and "... Please wait
// 141 milliseconds. ..." give 141 ms; nullopt when the body names no wait.
std::optional<std::chrono::milliseconds> wait_from_rate_limit_body(std::string_view body);

}  // namespace morvane::platform::http
