// The program's policy for answers that ask it to wait or to try again.
//
//  - 429 Too Many Requests, from any host: wait (Retry-After if present, else x-ratelimit-reset,
//    else the milliseconds named in the body; at least 1 s, at most 60 s), print
//    "Rate limit reached, waiting N s..." and send the same request again; at most 5 tries.
//  - An answer that said x-ratelimit-remaining: 0 makes the next request to that host first wait
//    out that answer's x-ratelimit-reset, with the same line.
//  - Connection failures, resets, stalls (ErrorKind::transient) and 408 and 5xx answers: at most
//    3 tries, waiting 1 s then 2 s, silently.
// After the last try the last outcome is returned as it is: an answer, or an error.
#pragma once

#include <chrono>
#include <optional>

#include "platform/http.hpp"

namespace morvane::platform {

Result<http::Response> send_with_retries(http::Client& client, const http::Request& request,
                                         http::BodySink* sink = nullptr);

// How long a 429 answer asks to wait (before the 1..60 s bounds are applied), if it says.
std::optional<std::chrono::milliseconds> rate_limit_wait(const http::Response& answer);

}  // namespace morvane::platform
