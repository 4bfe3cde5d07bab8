// Sending a request again when the answer asks the client to wait or to try again.
//
//  - 429 Too Many Requests, from any host: wait (Retry-After if present, else x-ratelimit-reset,
//    else the milliseconds named in the body, bounded by the policy) and send the same request
//    again, up to the policy's number of tries. The wait holds every request to that host.
//  - An answer that said x-ratelimit-remaining: k holds the host's requests to k in flight until
//    its x-ratelimit-reset; with 0, none leaves before then.
//  - Connection failures, resets, stalls (ErrorKind::transient) and 408 and 5xx answers: up to
//    the policy's number of tries, waiting 1 s, 2 s, 4 s ... in between, silently.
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
#include <vector>

#include "platform/http/http.hpp"

namespace morvane::platform {

struct RetryPolicy;

// The tries a request has used, and the hosts it reached: what one sender hands to whoever goes
// on with the request.
struct Tries {
    int rate_limited = 0;
    int transient = 0;
    std::vector<std::string>
        hosts;  // the server keys of the hosts it reached; empty before it left
    // Of the refusal that stopped it: when the wait it asked for ends, as the answer stated it,
    // and whether the request was then of priority 0 (its caller was waiting for it, and so
    // waits for that wait too).
    std::chrono::steady_clock::time_point refusal_ends{};
    bool refused_while_awaited = false;
};

// At most this many requests to one host are in flight, from every thread together.
inline constexpr int kMostInFlightPerHost = 8;
// A request not of priority 0 starts only while fewer than this many requests are in flight to
// all hosts together, those of priority 0 counted.
inline constexpr int kMostInFlight = 8;

// What the answers of hosts said about their rate limits, for every request that counts in the
// same quotas; one run's requests share one, on every thread. Per host:
//  - a 429 holds every request to the host for the wait it asks; none is sent meanwhile, those
//    in flight when it came included;
//  - a stated quota of k requests left (x-ratelimit-remaining) allows at most k in flight until
//    its reset; with none left, nothing leaves before the reset;
//  - the first request is one of priority 0 (others wait for it) and goes alone; so does the
//    first after a 429's hold or a used-up quota's reset; then as many as the host's window
//    allows: it starts at kMostInFlightPerHost, is halved by each 429 and grows by one with each
//    answer that is not a 429.
// Over all hosts, a request not of priority 0 starts only while fewer than kMostInFlight are in
// flight. A 429 holds its host from the moment its answer is counted out, before any other request
// may start there. When fewer requests may leave than wait, they leave by their policies' priority
// (lowest first), then in the order they came.
class Quotas {
  public:
    Quotas();
    ~Quotas();
    Quotas(const Quotas&) = delete;
    Quotas& operator=(const Quotas&) = delete;

    // Waiting requests whose priority changed are placed anew.
    void reconsider();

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
    // Told, on the sending thread, when the request comes to wait for a host's used-up quota,
    // with the wait still to come (once per reset it waits for). May be empty.
    std::function<void(std::chrono::milliseconds)> on_rate_limit_wait;
    // Told, on the sending thread, of each 429 answer to the request itself that it will wait out,
    // with the wait it asks for as bounded by the policy, before that wait starts. A request that
    // goes on after a refusal met by an earlier sender (`tries`) tells, before it starts, what is
    // still to come of a wait it will sit through for that: its host's hold while it is still on,
    // or the refusal's own stated wait when its caller was already waiting for it then (a wait
    // scale may have ended the hold itself sooner). May be empty.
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

Result<http::Response> send_with_retries(http::Client& client, const http::Request& request,
                                         const RetryPolicy& policy, http::BodySink* sink = nullptr);

// How long a 429 answer asks to wait (before the policy's bounds are applied, at most an hour), if
// it says: Retry-After in seconds, or as an HTTP date (counted from the answer's Date, or from
// `now` when it has none; a moment passed is no wait); else x-ratelimit-reset; else the
// milliseconds the body names.
std::optional<std::chrono::milliseconds> rate_limit_wait(
    const http::Response& answer,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace morvane::platform
