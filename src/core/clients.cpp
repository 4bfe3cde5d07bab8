#include "core/clients.hpp"

#include <string>

#include "platform/console.hpp"
#include "platform/thread_end.hpp"

namespace morvane {
namespace {

struct CatalogueClient;
struct DownloadClient;

}  // namespace

platform::http::Client& catalogue_client() {
    return platform::thread_object<platform::http::Client, CatalogueClient>(
        "morvane/" MORVANE_VERSION);
}

platform::http::Client& download_client() {
    return platform::thread_object<platform::http::Client, DownloadClient>(
        "morvane-download/" MORVANE_VERSION);
}

void announce_rate_limit_wait(std::chrono::milliseconds wait) {
    const long long seconds = (wait.count() + 999) / 1000;
    platform::console::line("Rate limit reached, waiting " + std::to_string(seconds) + " s...");
}

const platform::RetryPolicy& retry_policy() {
    static const platform::RetryPolicy policy = [] {
        platform::RetryPolicy p;
        p.on_rate_limit_wait = announce_rate_limit_wait;
        return p;
    }();
    return policy;
}

platform::RetryPolicy quiet_retry_policy(std::function<void(std::chrono::milliseconds)> refused) {
    platform::RetryPolicy policy = retry_policy();
    policy.on_rate_limit_wait = nullptr;
    policy.on_refused = std::move(refused);
    return policy;
}

}  // namespace morvane
