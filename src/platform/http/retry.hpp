// Sending a request again when the answer asks the client to wait or to try again.
//
//  - 429 Too Many Requests, from any host: wait (Retry-After if present, else x-ratelimit-reset,
//    else the milliseconds named in the body, bounded by the policy), announce the wait and send
//    the same request again, up to the policy's number of tries.
//  - An answer that said x-ratelimit-remaining: 0 makes the next request to that host first wait
//    out that answer's x-ratelimit-reset, announced the same way.
//  - Connection failures, resets, stalls (ErrorKind::transient) and 408 and 5xx answers: up to
//    the policy's number of tries, waiting 1 s, 2 s, 4 s ... in between, silently.
// After the last try the last outcome is returned as it is: an answer, or an error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/http/http.hpp"

namespace morvane::platform {

struct RetryPolicy;

// What the answers of hosts said about their rate limits: a 429's wait and a quota used up hold
// every request that counts in the same quotas. One run's requests share one, on every thread.
class Quotas {
  public:
    Quotas();
    ~Quotas();
    Quotas(const Quotas&) = delete;
    Quotas& operator=(const Quotas&) = delete;

  private:
    friend Result<http::Response> send_with_retries(http::Client&, const http::Request&,
                                                    const RetryPolicy&, http::BodySink*);
    class State;
    std::unique_ptr<State> state_;
};

// How often to try and how long to wait; the caller decides, and says what a wait looks like.
struct RetryPolicy {
    int rate_limit_tries = 5;
    int transient_tries = 3;
    std::chrono::milliseconds min_rate_limit_wait{1000};
    std::chrono::milliseconds max_rate_limit_wait{60000};
    // Told of every rate-limit wait before it starts; may be empty.
    std::function<void(std::chrono::milliseconds)> on_rate_limit_wait;
    // Told, on the sending thread, of each 429 answer to the request itself, with the wait it
    // asks for as bounded by the policy, before that wait starts. May be empty. (The
    // announcements above are once per wait of the host, whichever request meets it.)
    std::function<void(std::chrono::milliseconds)> on_refused;
    // The quotas the request counts in and waits for; when null, it keeps its own.
    Quotas* quotas = nullptr;
};

Result<http::Response> send_with_retries(http::Client& client, const http::Request& request,
                                         const RetryPolicy& policy, http::BodySink* sink = nullptr);

// How long a 429 answer asks to wait (before the policy's bounds are applied), if it says.
std::optional<std::chrono::milliseconds> rate_limit_wait(const http::Response& answer);

}  // namespace morvane::platform
