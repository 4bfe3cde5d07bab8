/*
 * Hands out HTTP clients held per thread, and one retry policy shared by all threads that prints
 * rate-limit waits.
 */
#include "core/network.hpp"

#include <string>

#include "platform/console.hpp"
#include "platform/thread_end.hpp"

namespace morvane {
namespace {

// Never defined: these are only tags that keep the two thread_object calls, alike in object type,
// distinct.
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

const platform::RetryPolicy& retry_policy() {
    // Built once, on the first call, even when several threads race to it.
    static const platform::RetryPolicy policy = [] {
        platform::RetryPolicy p;
        p.on_rate_limit_wait = [](std::chrono::milliseconds wait) {
            // 1001 ms gives 2000 / 1000 = 2 s, while 1000 ms stays 1 s.
            const long long seconds = (wait.count() + 999) / 1000;
            platform::console::line("Rate limit reached, waiting " + std::to_string(seconds) +
                                    " s...");
        };
        return p;
    }();
    return policy;
}

}  // namespace morvane
