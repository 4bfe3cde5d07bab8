#include "platform/retry.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <thread>

#include "platform/console.hpp"
#include "platform/http_text.hpp"
#include "platform/uri.hpp"

namespace morvane::platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kRateLimitTries = 5;
constexpr int kTransientTries = 3;
constexpr milliseconds kMinRateLimitWait{1000};
constexpr milliseconds kMaxRateLimitWait{60000};

std::string host_of(const std::string& address) {
    auto parsed = uri::parse(address);
    return parsed ? parsed->host + ":" + parsed->port : std::string();
}

// Hosts whose last answer said the quota is used up, and when it is full again.
std::map<std::string, Clock::time_point>& quota_resets() {
    static std::map<std::string, Clock::time_point> resets;
    return resets;
}

void sleep_scaled(milliseconds wait) {
    const double scale = http::test_hooks().retry_delay_scale;
    std::this_thread::sleep_for(
        std::chrono::duration_cast<milliseconds>(wait * std::clamp(scale, 0.0, 1.0)));
}

void announce_and_wait(milliseconds wait) {
    const long long seconds = (wait.count() + 999) / 1000;
    console::line("Rate limit reached, waiting " + std::to_string(seconds) + " s...");
    sleep_scaled(wait);
}

void wait_for_quota(const std::string& host) {
    auto& resets = quota_resets();
    auto found = resets.find(host);
    if (found == resets.end()) {
        return;
    }
    const auto until = found->second;
    resets.erase(found);
    const auto now = Clock::now();
    if (until > now) {
        announce_and_wait(
            std::min(std::chrono::ceil<milliseconds>(until - now), kMaxRateLimitWait));
    }
}

void remember_quota(const http::Response& answer) {
    auto remaining = answer.header("x-ratelimit-remaining");
    if (!remaining || http::parse_seconds(*remaining) != 0) {
        return;
    }
    auto reset = answer.header("x-ratelimit-reset");
    auto seconds = reset ? http::parse_seconds(*reset) : std::nullopt;
    if (!seconds || *seconds <= 0) {
        return;
    }
    const auto wait = std::min(milliseconds(*seconds * 1000), kMaxRateLimitWait);
    quota_resets()[host_of(answer.final_url)] = Clock::now() + wait;
}

}  // namespace

std::optional<milliseconds> rate_limit_wait(const http::Response& answer) {
    for (const char* name : {"Retry-After", "x-ratelimit-reset"}) {
        if (auto value = answer.header(name)) {
            if (auto seconds = http::parse_seconds(*value)) {
                return milliseconds(std::min<long long>(*seconds, 3600) * 1000);
            }
        }
    }
    return http::wait_from_rate_limit_body(answer.body);
}

Result<http::Response> send_with_retries(http::Client& client, const http::Request& request,
                                         http::BodySink* sink) {
    int rate_limited = 0;
    int transient = 0;
    const std::string host = host_of(request.url);
    for (;;) {
        wait_for_quota(host);
        auto result = client.send(request, sink);
        if (!result.error) {
            remember_quota(result.value);
        }
        if (!result.error && result.value.status == 429) {
            if (++rate_limited >= kRateLimitTries) {
                return result;
            }
            quota_resets().erase(host_of(result.value.final_url));
            announce_and_wait(std::clamp(rate_limit_wait(result.value).value_or(kMinRateLimitWait),
                                         kMinRateLimitWait, kMaxRateLimitWait));
            continue;
        }
        const bool retry = result.error ? result.error->kind == ErrorKind::transient
                                        : http::is_transient_status(result.value.status);
        if (!retry || ++transient >= kTransientTries) {
            return result;
        }
        sleep_scaled(milliseconds(1000 << (transient - 1)));
    }
}

}  // namespace morvane::platform
