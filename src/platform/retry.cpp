/*
 * Repeats Client::send while it meets 429 answers or transient failures, and holds a request back
 * when its host has reported a used-up quota. Reset times sit in one map shared by all calls: an
 * answer writes them and the next request to that host consumes them, so they carry over between
 * calls. 429 answers and transient failures are counted separately, and neither uses up the
 * other's tries.
 */
#include "platform/retry.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <thread>

#include "platform/http_text.hpp"
#include "platform/uri.hpp"

namespace morvane::platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string host_of(const std::string& address) {
    auto parsed = uri::parse(address);
    return parsed ? parsed->host + ":" + parsed->port : std::string();
}

// Hosts whose last answer said the quota is used up, and when it is full again.
std::map<std::string, Clock::time_point>& quota_resets() {
    static std::map<std::string, Clock::time_point> resets;
    return resets;
}

// The clamp means the test hook can only shorten a wait, down to none; the announced time stays
// unscaled.
void sleep_scaled(milliseconds wait) {
    const double scale = http::test_hooks().retry_delay_scale;
    std::this_thread::sleep_for(
        std::chrono::duration_cast<milliseconds>(wait * std::clamp(scale, 0.0, 1.0)));
}

void announce_and_wait(const RetryPolicy& policy, milliseconds wait) {
    if (policy.on_rate_limit_wait) {
        policy.on_rate_limit_wait(wait);
    }
    sleep_scaled(wait);
}

void wait_for_quota(const RetryPolicy& policy, const std::string& host) {
    auto& resets = quota_resets();
    auto found = resets.find(host);
    if (found == resets.end()) {
        return;
    }
    const auto until = found->second;
    // Erased before waiting, so each reported reset holds back one request only.
    resets.erase(found);
    const auto now = Clock::now();
    if (until > now) {
        announce_and_wait(policy, std::min(std::chrono::ceil<milliseconds>(until - now),
                                           policy.max_rate_limit_wait));
    }
}

void remember_quota(const RetryPolicy& policy, const http::Response& answer) {
    auto remaining = answer.header("x-ratelimit-remaining");
    // A value that is not a number yields nullopt, which differs from 0 and so counts as quota
    // left.
    if (!remaining || http::parse_seconds(*remaining) != 0) {
        return;
    }
    auto reset = answer.header("x-ratelimit-reset");
    auto seconds = reset ? http::parse_seconds(*reset) : std::nullopt;
    if (!seconds || *seconds <= 0) {
        return;
    }
    const auto wait = std::min(milliseconds(*seconds * 1000), policy.max_rate_limit_wait);
    quota_resets()[host_of(answer.final_url)] = Clock::now() + wait;
}

}  // namespace

std::optional<milliseconds> rate_limit_wait(const http::Response& answer) {
    for (const char* name : {"Retry-After", "x-ratelimit-reset"}) {
        if (auto value = answer.header(name)) {
            // An unreadable value falls through to the next header and then to the body.
            if (auto seconds = http::parse_seconds(*value)) {
                // Capped before the multiplication, which keeps it from overflowing: 7200 s
                // becomes 3,600,000 ms.
                return milliseconds(std::min<long long>(*seconds, 3600) * 1000);
            }
        }
    }
    return http::wait_from_rate_limit_body(answer.body);
}

Result<http::Response> send_with_retries(http::Client& client, const http::Request& request,
                                         const RetryPolicy& policy, http::BodySink* sink) {
    int rate_limited = 0;
    int transient = 0;
    const std::string host = host_of(request.url);
    for (;;) {
        wait_for_quota(policy, host);
        // Each try uses the same sink, so its begin may run again after an earlier try wrote part
        // of a body.
        auto result = client.send(request, sink);
        if (!result.error) {
            remember_quota(policy, result.value);
        }
        if (!result.error && result.value.status == 429) {
            if (++rate_limited >= policy.rate_limit_tries) {
                return result;
            }
            // Drops what remember_quota may just have stored for this answer; otherwise the next
            // round could wait a second time for the same limit.
            quota_resets().erase(host_of(result.value.final_url));
            announce_and_wait(
                policy,
                std::clamp(rate_limit_wait(result.value).value_or(policy.min_rate_limit_wait),
                           policy.min_rate_limit_wait, policy.max_rate_limit_wait));
            continue;
        }
        const bool retry = result.error ? result.error->kind == ErrorKind::transient
                                        : http::is_transient_status(result.value.status);
        if (!retry || ++transient >= policy.transient_tries) {
            return result;
        }
        // Doubles with each failure: 1000 ms after the first, 2000 ms after the second.
        sleep_scaled(milliseconds(1000 << (transient - 1)));
    }
}

}  // namespace morvane::platform
