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

namespace {

thread_local QuotaHoldListener* hold_listener = nullptr;

}  // namespace

QuotaHoldListener::QuotaHoldListener(
    std::function<void(std::optional<std::chrono::steady_clock::time_point>)> told_of)
    : told(std::move(told_of)), previous_(hold_listener) {
    hold_listener = this;
}

QuotaHoldListener::~QuotaHoldListener() {
    hold_listener = previous_;
}

void announce_rate_limit_wait(std::chrono::milliseconds wait) {
    const long long seconds = (wait.count() + 999) / 1000;
    platform::console::line("Rate limit reached, waiting " + std::to_string(seconds) + " s...");
}

const platform::RetryPolicy& retry_policy() {
    static const platform::RetryPolicy policy = [] {
        platform::RetryPolicy p;
        p.on_rate_limit_wait = [](std::chrono::milliseconds wait) {
            if (hold_listener == nullptr) {
                announce_rate_limit_wait(wait);
            }
        };
        p.on_held = [](std::optional<std::chrono::steady_clock::time_point> stated_end) {
            if (hold_listener != nullptr) {
                hold_listener->told(stated_end);
            }
        };
        return p;
    }();
    return policy;
}

}  // namespace morvane
