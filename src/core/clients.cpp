#include "core/clients.hpp"

#include <string>

#include "platform/console.hpp"

namespace morvane {

Clients::Clients()
    : catalogue("morvane/" MORVANE_VERSION), download("morvane-download/" MORVANE_VERSION) {}

void announce_rate_limit_wait(std::chrono::milliseconds wait) {
    const long long seconds = (wait.count() + 999) / 1000;
    platform::console::line("Rate limit reached, waiting " + std::to_string(seconds) + " s...");
}

platform::RetryPolicy announcing_retry_policy(platform::Quotas& quotas) {
    platform::RetryPolicy policy;
    policy.on_rate_limit_wait = announce_rate_limit_wait;
    policy.quotas = &quotas;
    return policy;
}

platform::RetryPolicy quiet_retry_policy(platform::Quotas& quotas,
                                         std::function<void(std::chrono::milliseconds)> refused) {
    platform::RetryPolicy policy;
    policy.on_refused = std::move(refused);
    policy.quotas = &quotas;
    return policy;
}

}  // namespace morvane
