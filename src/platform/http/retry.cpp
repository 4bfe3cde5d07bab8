#include "platform/http/retry.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/http_text.hpp"
#include "platform/http/uri.hpp"
#include "platform/text.hpp"

namespace morvane::platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How often a wait looks at its request's cancel flag.
constexpr milliseconds kCancelPoll{50};

// The server an address reaches, one key for every way of writing it: the host in lower case
// and the port, the scheme's own when none is written.
std::string host_of(const std::string& address) {
    auto parsed = uri::parse(address);
    if (!parsed) {
        return std::string();
    }
    std::string port = parsed->port;
    if (port.empty()) {
        port = parsed->scheme == "http" ? "80" : "443";
    }
    return text::ascii_lowered(parsed->host) + ":" + port;
}

// A wait that every request to a host must sit out. `stated_end` is when the answer said it ends
// (what is announced); `until` is when it really ends (the test seam can shorten it).
struct Wait {
    Clock::time_point stated_end;
    Clock::time_point until;
};

Wait wait_from_now(milliseconds stated) {
    const double scale = std::clamp(http::test_hooks().retry_delay_scale, 0.0, 1.0);
    const auto now = Clock::now();
    return {now + stated, now + std::chrono::duration_cast<milliseconds>(stated * scale)};
}

void announce(const RetryPolicy& policy, milliseconds stated) {
    if (policy.on_rate_limit_wait) {
        policy.on_rate_limit_wait(std::clamp(stated, milliseconds(0), policy.max_rate_limit_wait));
    }
}

// What the answers of one host said about its quota, shared by every request to it.
struct HostQuota {
    std::optional<long long> remaining;  // requests left until `reset`, per the latest answer
    Wait reset{};
    std::optional<Wait> paused;  // after a 429: nothing is sent until it ends
    long in_flight = 0;
    bool reset_announced = false;  // the wait for `reset` has been announced
};

}  // namespace

// The quotas of every host, for every request that counts in them.
class Quotas::State {
  public:
    // Waits until a request to each of `hosts` may start, announcing each wait once, and counts
    // the request in flight at each. False when the request was cancelled meanwhile.
    bool acquire(const RetryPolicy& policy, const std::vector<std::string>& hosts,
                 const std::atomic<bool>* cancel) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (cancel != nullptr && cancel->load()) {
                return false;
            }
            const auto now = Clock::now();
            std::optional<Clock::time_point> until;
            bool announced = false;
            for (const auto& host : hosts) {
                HostQuota& quota = hosts_[host];
                std::optional<Clock::time_point> host_until;
                if (quota.paused) {
                    if (now >= quota.paused->until) {
                        quota.paused.reset();
                    } else {
                        host_until = quota.paused->until;
                    }
                }
                if (!host_until && quota.remaining) {
                    if (now >= quota.reset.stated_end) {
                        quota.remaining.reset();
                    } else if (*quota.remaining - quota.in_flight <= 0) {
                        if (!quota.reset_announced) {
                            quota.reset_announced = true;
                            const auto left =
                                std::chrono::ceil<milliseconds>(quota.reset.stated_end - now);
                            lock.unlock();
                            announce(policy, left);
                            lock.lock();
                            announced = true;
                            break;
                        }
                        if (now >= quota.reset.until) {
                            quota.remaining.reset();  // waited out
                        } else {
                            host_until = quota.reset.until;
                        }
                    }
                }
                if (host_until && (!until || *host_until > *until)) {
                    until = host_until;
                }
            }
            if (announced) {
                continue;  // looked at afresh: the lock was let go
            }
            if (!until) {
                for (const auto& host : hosts) {
                    ++hosts_[host].in_flight;
                }
                return true;
            }
            changed_.wait_until(lock, std::min(*until, now + kCancelPoll));
        }
    }

    // Ends a request started by `acquire`, noting what its answer (if any) says of the quota.
    void release(const RetryPolicy& policy, const std::vector<std::string>& hosts,
                 const http::Response* answer) {
        std::lock_guard lock(mutex_);
        for (const auto& host : hosts) {
            --hosts_[host].in_flight;
        }
        if (answer != nullptr && answer->status != 429) {
            remember(policy, *answer);
        }
        changed_.notify_all();
    }

    // A 429: every request to the answer's host waits `stated` from now. Announced unless the
    // host is already paused (several requests in flight can be refused at once).
    void pause(const RetryPolicy& policy, const http::Response& answer, milliseconds stated) {
        bool already = false;
        {
            std::lock_guard lock(mutex_);
            HostQuota& quota = hosts_[host_of(answer.final_url)];
            quota.remaining.reset();
            const Wait wait = wait_from_now(stated);
            already = quota.paused && Clock::now() < quota.paused->until;
            if (!already || wait.until > quota.paused->until) {
                quota.paused = wait;
            }
            changed_.notify_all();
        }
        if (!already) {
            announce(policy, stated);
        }
    }

    // Sleeps `stated` (as the test seam scales it); false when cancelled meanwhile.
    bool sleep(milliseconds stated, const std::atomic<bool>* cancel) {
        const Wait wait = wait_from_now(stated);
        std::unique_lock lock(mutex_);
        while (Clock::now() < wait.until) {
            if (cancel != nullptr && cancel->load()) {
                return false;
            }
            changed_.wait_until(lock, std::min(wait.until, Clock::now() + kCancelPoll));
        }
        return cancel == nullptr || !cancel->load();
    }

  private:
    void remember(const RetryPolicy& policy, const http::Response& answer) {
        auto remaining = answer.header("x-ratelimit-remaining");
        auto reset = answer.header("x-ratelimit-reset");
        const auto left = remaining ? http::parse_seconds(*remaining) : std::nullopt;
        const auto until_reset = reset ? http::parse_seconds(*reset) : std::nullopt;
        const long long count = left.value_or(-1);
        const long long seconds = until_reset.value_or(0);
        if (count < 0 || seconds <= 0) {
            return;
        }
        HostQuota& quota = hosts_[host_of(answer.final_url)];
        if (quota.remaining && Clock::now() < quota.reset.stated_end) {
            // The same window: answers may arrive out of order, and the lowest count holds.
            quota.remaining = std::min(*quota.remaining, count);
            return;
        }
        quota.remaining = count;
        quota.reset_announced = false;
        // Bounded before it is turned into milliseconds: a huge count would overflow.
        const long long cap_s = policy.max_rate_limit_wait.count() / 1000 + 1;
        quota.reset = wait_from_now(
            std::min(milliseconds(std::min(seconds, cap_s) * 1000), policy.max_rate_limit_wait));
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, HostQuota> hosts_;
};

namespace {

Error cancelled(const http::Request& request) {
    return make_error(std::string(http::method_name(request.method)) + " " +
                      uri::redact(request.url) + ": cancelled");
}

}  // namespace

Quotas::Quotas() : state_(std::make_unique<State>()) {}
Quotas::~Quotas() = default;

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
                                         const RetryPolicy& policy, http::BodySink* sink) {
    int rate_limited = 0;
    int transient = 0;
    // The hosts whose quotas the request depends on: the one asked, and those its redirects
    // reached (what their answers say of their quotas holds the next try too).
    std::vector<std::string> hosts{host_of(request.url)};
    // Without quotas to count in, the request keeps its own.
    std::optional<Quotas> own;
    Quotas::State& quotas =
        policy.quotas != nullptr ? *policy.quotas->state_ : *own.emplace().state_;
    for (;;) {
        if (!quotas.acquire(policy, hosts, request.cancel)) {
            return cancelled(request);
        }
        Result<http::Response> result = client.send(request, sink);
        quotas.release(policy, hosts, result ? &*result : nullptr);
        if (result) {
            std::string reached = host_of(result->final_url);
            if (std::find(hosts.begin(), hosts.end(), reached) == hosts.end()) {
                hosts.push_back(std::move(reached));
            }
        }
        if (result && result->status == 429) {
            if (++rate_limited >= policy.rate_limit_tries) {
                return result;
            }
            if (sink != nullptr && result->body.empty()) {
                result->body = std::string(sink->kept());
            }
            const milliseconds wait =
                std::clamp(rate_limit_wait(*result).value_or(policy.min_rate_limit_wait),
                           policy.min_rate_limit_wait, policy.max_rate_limit_wait);
            if (policy.on_refused) {
                policy.on_refused(wait);
            }
            quotas.pause(policy, *result, wait);
            continue;
        }
        const bool retry = result ? http::is_transient_status(result->status)
                                  : result.error().kind == ErrorKind::transient;
        if (!retry || ++transient >= policy.transient_tries) {
            return result;
        }
        if (!quotas.sleep(milliseconds(1000 << (transient - 1)), request.cancel)) {
            return cancelled(request);
        }
    }
}

}  // namespace morvane::platform
