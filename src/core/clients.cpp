#include "core/clients.hpp"

#include <string>

#include "platform/console.hpp"

namespace morvane {

Clients::Clients()
    : catalogue("morvane/" MORVANE_VERSION), download("morvane-download/" MORVANE_VERSION) {}

std::string rate_limit_line(std::chrono::milliseconds wait) {
    const long long seconds = (wait.count() + 999) / 1000;
    return "Rate limit reached, waiting " + std::to_string(seconds) + " s...";
}

void announce_rate_limit_wait(std::chrono::milliseconds wait) {
    platform::console::line(rate_limit_line(wait));
}

platform::RetryPolicy announcing_retry_policy(platform::Quotas& quotas) {
    platform::RetryPolicy policy;
    policy.on_rate_limit_wait = announce_rate_limit_wait;
    policy.on_refused = announce_rate_limit_wait;
    policy.quotas = &quotas;
    return policy;
}

platform::RetryPolicy quiet_retry_policy(platform::Quotas& quotas,
                                         const std::atomic<std::uint64_t>& priority,
                                         std::function<void(std::chrono::milliseconds)> refused,
                                         std::function<void(std::chrono::milliseconds)> held) {
    platform::RetryPolicy policy;
    policy.on_refused = std::move(refused);
    policy.on_rate_limit_wait = std::move(held);
    policy.quotas = &quotas;
    policy.priority = &priority;
    policy.refusal_is_error = true;
    return policy;
}

}  // namespace morvane
