// Sending a request again when the answer asks the client to wait or to try again.
//
//  - 429 Too Many Requests, from any host: wait (rate_limit_wait, bounded by the policy) and send
//    the same request again, up to the policy's number of tries. The wait holds every request to
//    that host.
//  - What the answers say of a host's bucket (x-ratelimit-*) paces the requests to it; see
//    limiter.hpp, the plan of every host's limits that the requests of one run share.
//  - Connection failures, resets, stalls (ErrorKind::transient) and 408 and 5xx answers: up to
//    the policy's number of tries, waiting 1 s, 2 s, 4 s ... in between, silently. To a host that
//    is down, a request fails at once with the failure that made it down (or goes with one try,
//    to see whether it is back).
// After the last try the last outcome is returned as it is: an answer, or an error. A request sent
// for someone else stops at its first 429 (ErrorKind::refused), its tries kept for whoever goes on
// with it, so that no request is tried more often than its policy says.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/http/limiter.hpp"

namespace morvane::platform {

struct RetryPolicy;

// The tries a request has used, and the hosts it reached: what one sender hands to whoever goes
// on with the request.
struct Tries {
    int rate_limited = 0;
    int transient = 0;
    std::vector<std::string>
        hosts;  // the server keys of the hosts it reached; empty before it left
    // Of the refusal that stopped it: the wait it asked for and when that ends, as the answer
    // stated it, and whether the request was then of priority 0 (its caller was waiting for it,
    // and so waits for that wait too).
    std::chrono::milliseconds refusal_wait{0};
    std::chrono::steady_clock::time_point refusal_ends{};
    bool refused_while_awaited = false;
    // When its first try was sent.
    std::optional<std::chrono::steady_clock::time_point> first_sent;
};

// What the answers of hosts said about their limits (limiter.hpp), for every request that counts
// in the same quotas; one run's requests share one, from every thread. The plan lives on the
// thread of the engine the requests go through: a request's wait for its turn, and its wait
// before a retry, are tasks there that wait for the time the plan names, a change of the plan or
// the request's cancel flag (seen at once after Engine::recheck_cancels), as is the whole request
// (send_with_retries_task); all of them go through clients of one engine at a time. A 429 holds its
// host from the moment its answer is counted out, before any other request may start there.
class Quotas {
  public:
    Quotas();
    ~Quotas();
    Quotas(const Quotas&) = delete;
    Quotas& operator=(const Quotas&) = delete;

    // Waiting requests whose priority changed are placed anew.
    void reconsider();

  private:
    friend Task<Result<http::Response>> send_with_retries_task(http::Client&, const http::Request&,
                                                               const RetryPolicy&, http::BodySink*);
    class State;
    std::unique_ptr<State> state_;
};

// How often to try and how long to wait; the caller decides, and says what a wait looks like.
struct RetryPolicy {
    int rate_limit_tries = 5;
    int transient_tries = 3;
    // A 429's wait when it names none, and the longest wait for a host.
    std::chrono::milliseconds default_rate_limit_wait{1000};
    std::chrono::milliseconds max_rate_limit_wait{60000};
    // Told, on the engine's thread, when a try of the request comes to wait for a host's bucket
    // at least `shortest_announced_wait`, with the wait still to come as the answers stated it
    // (once per try). May be empty.
    std::function<void(std::chrono::milliseconds)> on_rate_limit_wait;
    std::chrono::milliseconds shortest_announced_wait{0};
    // Told, on the engine's thread, of each 429 answer to the request itself that it will wait out,
    // with the wait it asks for as bounded by the policy, before that wait starts. A request that
    // goes on after a refusal met by an earlier sender (`tries`) tells, before it starts, what is
    // still to come of a wait it will sit through for that: its host's hold while it is still on,
    // or the refusal's own stated wait when its caller was already waiting for it then (a wait
    // scale may have ended the hold itself sooner); a caller that waited for the refusal from its
    // start is told at least `shortest_announced_wait` of a refusal that asked that much, as it
    // would have been told had it sent the request itself. May be empty.
    std::function<void(std::chrono::milliseconds)> on_refused;
    // The quotas the request counts in and waits for; when null, it keeps its own.
    Quotas* quotas = nullptr;
    // Its place among the requests waiting for a host: lower goes first; null counts as 0.
    // May change while the request waits (then call Quotas::reconsider).
    const std::atomic<std::uint64_t>* priority = nullptr;
    // A 429 answer ends the request at once (its host held all the same) with ErrorKind::refused,
    // its tries left in `tries`: for a request sent for someone else, who goes on with the rest
    // of its tries itself when it needs the answer.
    bool stop_at_refusal = false;
    // When set: the request starts with the tries it holds (then cleared, so that a later request
    // sent with this policy starts afresh), and a request that stops at a refusal leaves its
    // tries there.
    Tries* tries = nullptr;
    // Multiplies every wait between tries and every wait for a host (0 to 1); the announced waits
    // stay as the answers stated them. Tests shorten waits with it.
    double wait_scale = 1.0;
};

// Sends the request as the policy says: `send_with_retries_task` as a task on the engine's thread
// of the client (the client, request, policy and sink outlive it), `send_with_retries` on the
// calling thread, waiting for its end (not from the engine's thread). The policy's callbacks are
// told on the engine's thread.
Result<http::Response> send_with_retries(http::Client& client, const http::Request& request,
                                         const RetryPolicy& policy, http::BodySink* sink = nullptr);
Task<Result<http::Response>> send_with_retries_task(http::Client& client,
                                                    const http::Request& request,
                                                    const RetryPolicy& policy,
                                                    http::BodySink* sink = nullptr);

// How long a 429 answer asks to wait (before the policy's bounds are applied, at most an hour), if
// it says: Retry-After in seconds, or as an HTTP date (counted from the answer's Date, or from
// `now` when it has none; a moment passed is no wait); else the wait the body names (`body`
// when given, else the answer's own); else x-ratelimit-reset.
std::optional<std::chrono::milliseconds> rate_limit_wait(
    const http::Response& answer,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    std::optional<std::string_view> body = std::nullopt);

// The figures of an answer's x-ratelimit-limit, -remaining and -reset headers.
RateFigures rate_figures(const http::Response& answer);

}  // namespace morvane::platform
