// The program's two HTTP clients and the retry policy they send with.
#pragma once

#include "platform/http.hpp"
#include "platform/retry.hpp"

namespace morvane {

// The client for catalogue and mod list requests, and the one for file downloads, of the calling
// thread: each thread that sends has its own pair, which lives as long as the thread and keeps
// its connections alive. They send different User-Agent tokens.
platform::http::Client& catalogue_client();
platform::http::Client& download_client();

// The retry policy of every request: up to 5 tries on 429 and 3 on transient failures, rate-limit
// waits of 1 to 60 s, each announced as "Rate limit reached, waiting N s..." (N rounded up).
const platform::RetryPolicy& retry_policy();

}  // namespace morvane
