// The program's two HTTP clients and the retry policy they send with.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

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

// While one lives, the requests its thread sends tell it of their waits for the quota (see
// RetryPolicy::on_held) instead of announcing them: work done for someone else, who decides what
// to print.
class QuotaHoldListener {
  public:
    explicit QuotaHoldListener(
        std::function<void(std::optional<std::chrono::steady_clock::time_point>)> told);
    ~QuotaHoldListener();
    QuotaHoldListener(const QuotaHoldListener&) = delete;
    QuotaHoldListener& operator=(const QuotaHoldListener&) = delete;

    std::function<void(std::optional<std::chrono::steady_clock::time_point>)> told;

  private:
    QuotaHoldListener* previous_;
};

}  // namespace morvane
