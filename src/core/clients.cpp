/*
 * Builds the HTTP clients and the retry policies that requests are sent with. The announcing
 * policy is the base: the quiet one, for work done ahead, and the one that goes on after a refusal
 * are copies of it with a few fields changed, so all of them count against the same quotas.
 * Policies hold plain pointers to the quotas, tries and priority they are given, so those must
 * outlive every copy in use.
 */
#include "core/clients.hpp"

#include <string>

#include "platform/console.hpp"

namespace morvane {

namespace {

constexpr const char* kCatalogueAgent = "morvane/" MORVANE_VERSION;
constexpr const char* kDownloadAgent = "morvane-download/" MORVANE_VERSION;

}  // namespace

Clients::Clients(platform::http::Engine& engine, const platform::http::ClientSettings& settings)
    : catalogue(engine, kCatalogueAgent, settings), download(engine, kDownloadAgent, settings) {}

std::unique_ptr<platform::http::Client> catalogue_client(
    platform::http::Engine& engine, const platform::http::ClientSettings& settings) {
    return std::make_unique<platform::http::Client>(engine, kCatalogueAgent, settings);
}

std::unique_ptr<platform::http::Client> download_client(
    platform::http::Engine& engine, const platform::http::ClientSettings& settings) {
    return std::make_unique<platform::http::Client>(engine, kDownloadAgent, settings);
}

std::string rate_limit_line(std::chrono::milliseconds wait) {
    // Adding 999 before the integer division rounds up: 1001 ms gives 2000 / 1000 = 2 s, while
    // 1000 ms gives 1999 / 1000 = 1 s.
    const long long seconds = (wait.count() + 999) / 1000;
    return "Rate limit reached, waiting " + std::to_string(seconds) + " s...";
}

void announce_rate_limit_wait(std::chrono::milliseconds wait) {
    // Pacing to a host's bucket and a refusal asking for milliseconds are waited without a word.
    if (wait >= kAnnouncedWait) {
        platform::console::line(rate_limit_line(wait));
    }
}

platform::RetryPolicy announcing_retry_policy(platform::Quotas& quotas, double wait_scale) {
    platform::RetryPolicy policy;
    policy.wait_scale = wait_scale;
    policy.on_rate_limit_wait = announce_rate_limit_wait;
    policy.shortest_announced_wait = kAnnouncedWait;
    // The same function serves both callbacks, so a refusal and a used-up quota are announced in
    // the same words and from the same threshold.
    policy.on_refused = announce_rate_limit_wait;
    policy.quotas = &quotas;
    return policy;
}

platform::RetryPolicy quiet_retry_policy(const platform::RetryPolicy& announcing,
                                         const std::atomic<std::uint64_t>& priority,
                                         platform::Tries& tries,
                                         std::function<void(std::chrono::milliseconds)> held) {
    // Copying first keeps the wait scale and the quotas; the lines below replace only what must
    // differ.
    platform::RetryPolicy policy = announcing;
    policy.on_refused = nullptr;
    policy.on_rate_limit_wait = std::move(held);
    // The address of the atomic is kept, not its present value, so its owner can still change the
    // request's place.
    policy.priority = &priority;
    policy.stop_at_refusal = true;
    policy.tries = &tries;
    return policy;
}

// Pass the announcing policy here, not the quiet copy, which would stop again at the next refusal.
// `tries` must be the object the earlier attempt used, or the count starts afresh.
platform::RetryPolicy going_on(const platform::RetryPolicy& announcing, platform::Tries& tries) {
    platform::RetryPolicy policy = announcing;
    policy.tries = &tries;
    return policy;
}

}  // namespace morvane
