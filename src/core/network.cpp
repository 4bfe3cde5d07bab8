#include "core/network.hpp"

#include <string>

#include "platform/console.hpp"

namespace morvane {

platform::http::Client& catalogue_client() {
    thread_local platform::http::Client client("morvane/" MORVANE_VERSION);
    return client;
}

platform::http::Client& download_client() {
    thread_local platform::http::Client client("morvane-download/" MORVANE_VERSION);
    return client;
}

const platform::RetryPolicy& retry_policy() {
    static const platform::RetryPolicy policy = [] {
        platform::RetryPolicy p;
        p.on_rate_limit_wait = [](std::chrono::milliseconds wait) {
            const long long seconds = (wait.count() + 999) / 1000;
            platform::console::line("Rate limit reached, waiting " + std::to_string(seconds) +
                                    " s...");
        };
        return p;
    }();
    return policy;
}

}  // namespace morvane
