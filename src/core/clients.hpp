// The program's two HTTP clients and the retry policy they send with.
#pragma once

#include <chrono>
#include <functional>

#include "platform/http/http.hpp"
#include "platform/http/retry.hpp"

namespace morvane {

// The client for catalogue and mod list requests, and the one for file downloads, of the calling
// thread: each thread that sends has its own pair, which lives as long as the thread and keeps
// its connections alive. They send different User-Agent tokens.
platform::http::Client& catalogue_client();
platform::http::Client& download_client();

// The retry policy of every request: up to 5 tries on 429 and 3 on transient failures, rate-limit
// waits of 1 to 60 s, each announced as "Rate limit reached, waiting N s..." (N rounded up).
const platform::RetryPolicy& retry_policy();

// The words of a rate-limit wait of `wait` (rounded up to whole seconds), printed as a line.
void announce_rate_limit_wait(std::chrono::milliseconds wait);

// The same tries and waits as `retry_policy`, for work done for someone else, who decides what to
// print: nothing is announced, and `refused` is told of each 429 answer to the request with the
// wait it asks for.
platform::RetryPolicy quiet_retry_policy(std::function<void(std::chrono::milliseconds)> refused);

}  // namespace morvane
