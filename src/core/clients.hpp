// The program's two HTTP clients and the retry policies they send with.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/http.hpp"
#include "platform/http/retry.hpp"

namespace morvane {

// The installing thread's client for catalogue and mod list requests, and its one for file
// downloads, sending through the run's one engine, which keeps the connections alive for the run
// (each request sent ahead has a client of its own). They send different User-Agent tokens.
struct Clients {
    explicit Clients(platform::http::Engine& engine,
                     const platform::http::ClientSettings& settings = {});
    platform::http::Client catalogue;
    platform::http::Client download;
};

// A client for catalogue and mod list requests, and one for file downloads, as Clients has them.
std::unique_ptr<platform::http::Client> catalogue_client(
    platform::http::Engine& engine, const platform::http::ClientSettings& settings);
std::unique_ptr<platform::http::Client> download_client(
    platform::http::Engine& engine, const platform::http::ClientSettings& settings);

// The retry policy of the installation's requests, counted in `quotas`, ahead of every other
// request waiting for a host: up to 5 tries on 429 and 3 on transient failures, rate-limit
// waits of at most 60 s (1 s for a 429 that names none; times `wait_scale`, which only tests
// lower). Each wait of kAnnouncedWait or more that the request itself sits through, for a 429
// answer to it or for a host's bucket, is announced as "Rate limit reached, waiting N s..." (N
// rounded up); shorter ones are waited without a line.
platform::RetryPolicy announcing_retry_policy(platform::Quotas& quotas, double wait_scale = 1.0);

// The shortest wait that is announced.
inline constexpr std::chrono::milliseconds kAnnouncedWait{1000};

// The words of a rate-limit wait of `wait` (rounded up to whole seconds), printed as a line when
// it is kAnnouncedWait or more.
void announce_rate_limit_wait(std::chrono::milliseconds wait);
// Those words.
std::string rate_limit_line(std::chrono::milliseconds wait);

// The tries, waits and quotas of `announcing` (made by announcing_retry_policy), for work done for
// someone else, who decides what to print: nothing is announced, and `held` is told of each wait
// for a used-up quota with the wait still to come. The request waits for its hosts behind those of
// lower `priority`. Its first 429 answer ends it (ErrorKind::refused) with its tries left in
// `tries`: whoever needs the answer goes on with the rest, with `going_on`.
platform::RetryPolicy quiet_retry_policy(const platform::RetryPolicy& announcing,
                                         const std::atomic<std::uint64_t>& priority,
                                         platform::Tries& tries,
                                         std::function<void(std::chrono::milliseconds)> held);

// `announcing` for the request whose earlier tries are in `tries`: it goes on with the rest, and
// announces what is still to come of the wait its last refusal asked for.
platform::RetryPolicy going_on(const platform::RetryPolicy& announcing, platform::Tries& tries);

}  // namespace morvane
