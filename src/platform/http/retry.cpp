#include "platform/http/retry.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/http_text.hpp"
#include "platform/http/uri.hpp"

namespace morvane::platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How often a wait looks at its request's cancel flag.
constexpr milliseconds kCancelPoll{50};

// The key of the server an address reaches; empty for text that is no address.
std::string server_key(const std::string& address) {
    const auto server = uri::server_of(address);
    return server ? server->key() : std::string();
}

// A wait that every request to a host must sit out. `stated_end` is when the answer said it ends
// (what is announced); `until` is when it really ends (a policy's wait scale can shorten it).
struct Wait {
    Clock::time_point stated_end;
    Clock::time_point until;
};

Wait wait_from_now(milliseconds stated, double wait_scale) {
    const double scale = std::clamp(wait_scale, 0.0, 1.0);
    const auto now = Clock::now();
    return {now + stated, now + std::chrono::duration_cast<milliseconds>(stated * scale)};
}

struct Waiter;

// What the answers of one host said, and the requests to it in flight and waiting.
struct Host {
    std::optional<long long> remaining;  // requests left until `reset`, per the latest answer
    Wait reset{};
    std::optional<Wait> held;  // after a 429: nothing is sent until it ends
    long in_flight = 0;        // all requests
    long in_order = 0;         // of them, those of priority 0
    int window = kMostInFlightPerHost;
    // One request at a time (besides one of priority 0) until an answer comes back: at first,
    // and after a hold.
    bool alone = true;
    // Whether a request of priority 0 has started: until then, nothing else does, so that the
    // host's first request is the one the one-step run sends first.
    bool opened = false;
    std::vector<const Waiter*> waiting;
};

// A request waiting for room at its hosts.
struct Waiter {
    const RetryPolicy* policy;
    std::uint64_t ticket;  // the order it came in
    // The end of the used-up quota whose wait it has announced, per host.
    std::map<std::string, Clock::time_point> announced;

    std::uint64_t priority() const {
        return policy->priority != nullptr ? policy->priority->load() : 0;
    }
    bool before(const Waiter& other) const {
        const auto mine = priority();
        const auto theirs = other.priority();
        return mine != theirs ? mine < theirs : ticket < other.ticket;
    }
};

}  // namespace

// The quotas of every host, for every request that counts in them.
//
// A request of priority 0 (one that its caller waits for now) never waits for requests of other
// priorities in flight: it waits for a hold, a used-up quota, and the window and quota as filled
// by those of priority 0. The others count every request in flight, and keep one place of a
// stated quota free for those of priority 0.
class Quotas::State {
  public:
    // Waits until a request to each of `hosts` may start and counts it in flight at each.
    // Announces, through the policy, each wait for a used-up quota. Whether it started as one of
    // priority 0 (to be passed to `release`); nothing when it was cancelled meanwhile.
    std::optional<bool> acquire(const RetryPolicy& policy, const std::vector<std::string>& hosts,
                                const std::atomic<bool>* cancel) {
        std::unique_lock lock(mutex_);
        Waiter me{&policy, next_ticket_++, {}};
        for (const auto& host : hosts) {
            hosts_[host].waiting.push_back(&me);
        }
        const auto leave = [&] {
            for (const auto& host : hosts) {
                auto& waiting = hosts_[host].waiting;
                waiting.erase(std::find(waiting.begin(), waiting.end(), &me));
            }
            changed_.notify_all();
        };
        for (;;) {
            if (cancel != nullptr && cancel->load()) {
                leave();
                return std::nullopt;
            }
            const auto now = Clock::now();
            const bool in_order = me.priority() == 0;
            const Look look = look_at(hosts, me, now, in_order);
            if (look.to_announce && policy.on_rate_limit_wait) {
                lock.unlock();
                policy.on_rate_limit_wait(
                    std::clamp(*look.to_announce, milliseconds(0), policy.max_rate_limit_wait));
                lock.lock();
                continue;  // looked at afresh: the lock was let go
            }
            if (look.may_start) {
                for (const auto& host : hosts) {
                    Host& state = hosts_[host];
                    ++state.in_flight;
                    state.in_order += in_order ? 1 : 0;
                    state.opened = state.opened || in_order;
                }
                ++in_flight_;
                leave();
                return in_order;
            }
            const auto poll = now + kCancelPoll;
            changed_.wait_until(lock, look.until ? std::min(*look.until, poll) : poll);
        }
    }

    // Ends a request started by `acquire`, noting what its answer (if any) says of the quota
    // and widening the window of its hosts when it was not refused. A 429 answer holds its host
    // for `refused_wait` (times the policy's wait scale) before any other request may start there.
    void release(const RetryPolicy& policy, const std::vector<std::string>& hosts, bool in_order,
                 const http::Response* answer, milliseconds refused_wait) {
        std::lock_guard lock(mutex_);
        --in_flight_;
        for (const auto& host : hosts) {
            Host& state = hosts_[host];
            --state.in_flight;
            state.in_order -= in_order ? 1 : 0;
        }
        if (answer != nullptr && in_order) {
            // A redirect's host is open too: the one-step run reached it with this request.
            hosts_[server_key(answer->final_url)].opened = true;
        }
        if (answer != nullptr && answer->status == 429) {
            hold(*answer, refused_wait, policy.wait_scale);
        } else if (answer != nullptr) {
            remember(policy, *answer);
            for (const auto& host : hosts) {
                Host& state = hosts_[host];
                if (state.alone) {
                    state.alone = false;
                } else {
                    state.window = std::min(state.window + 1, kMostInFlightPerHost);
                }
            }
        }
        changed_.notify_all();
    }

    // The wait still to come, as the answers stated it, of a 429's hold of one of `hosts` that
    // is still on (the longest); nothing when none is.
    std::optional<milliseconds> still_held(const std::vector<std::string>& hosts) {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        std::optional<milliseconds> longest;
        for (const auto& host : hosts) {
            const auto found = hosts_.find(host);
            if (found == hosts_.end() || !found->second.held || found->second.held->until <= now) {
                continue;
            }
            const auto left =
                std::max(milliseconds(1),
                         std::chrono::ceil<milliseconds>(found->second.held->stated_end - now));
            longest = std::max(longest.value_or(left), left);
        }
        return longest;
    }

    void reconsider() {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }

    // Sleeps `stated` times `wait_scale`; false when cancelled meanwhile.
    bool sleep(milliseconds stated, double wait_scale, const std::atomic<bool>* cancel) {
        const Wait wait = wait_from_now(stated, wait_scale);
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
    // What a waiting request found at its hosts: whether it may start, when to look again at
    // the latest, and the wait for a used-up quota it has not announced yet.
    struct Look {
        bool may_start = true;
        std::optional<Clock::time_point> until;
        std::optional<milliseconds> to_announce;
    };

    Look look_at(const std::vector<std::string>& hosts, Waiter& me, Clock::time_point now,
                 bool in_order) {
        Look look;
        look.may_start = in_order || in_flight_ < kMostInFlight;
        for (const auto& host : hosts) {
            Host& state = hosts_[host];
            const Room room = room_of(state, now, in_order);
            if (room.until && (!look.until || *room.until < *look.until)) {
                look.until = room.until;
            }
            if (room.quota_end) {
                auto& announced = me.announced[host];
                if (announced != *room.quota_end) {
                    announced = *room.quota_end;
                    look.to_announce =
                        std::max(look.to_announce.value_or(milliseconds(0)),
                                 std::chrono::ceil<milliseconds>(*room.quota_end - now));
                }
            }
            const auto ahead_of_me =
                std::count_if(state.waiting.begin(), state.waiting.end(), [&](const Waiter* other) {
                    return other->before(me) && (!in_order || other->priority() == 0);
                });
            if (room.free <= ahead_of_me) {
                look.may_start = false;
            }
        }
        return look;
    }

    // How many more requests (of priority 0, or of others) may start at a host now; when none
    // may before a time, that time; and when a used-up quota holds them, the end its answer
    // stated.
    struct Room {
        long free = 0;
        std::optional<Clock::time_point> until;
        std::optional<Clock::time_point> quota_end;
    };

    static Room room_of(Host& state, Clock::time_point now, bool in_order) {
        if (!in_order && !state.opened) {
            return {};
        }
        if (state.held) {
            if (now < state.held->until) {
                return {0, state.held->until, std::nullopt};
            }
            state.held.reset();
        }
        std::optional<Clock::time_point> quota_end;
        if (state.remaining && *state.remaining <= 0) {
            if (now < state.reset.until) {
                return {0, state.reset.until, state.reset.stated_end};
            }
            // Waited out: the first request after it goes alone, and it is still announced to
            // those that see it end (a wait scale may shorten a wait).
            quota_end = state.reset.stated_end;
            state.remaining.reset();
            state.alone = true;
        } else if (state.remaining && now >= state.reset.stated_end) {
            state.remaining.reset();  // its window is over
        }
        long most = state.alone ? 1 : state.window;
        if (state.remaining) {
            // Of a stated quota, one place stays free for a request of priority 0.
            most =
                static_cast<long>(std::min<long long>(most, *state.remaining - (in_order ? 0 : 1)));
        }
        return {most - (in_order ? state.in_order : state.in_flight), std::nullopt, quota_end};
    }

    // A 429: every request to the answer's host waits `stated` (times `wait_scale`) from now; its
    // window halves, and the first request after the wait goes alone.
    void hold(const http::Response& answer, milliseconds stated, double wait_scale) {
        Host& state = hosts_[server_key(answer.final_url)];
        state.remaining.reset();
        const Wait wait = wait_from_now(stated, wait_scale);
        if (!state.held || wait.until > state.held->until) {
            state.held = wait;
        }
        state.window = std::max(1, state.window / 2);
        state.alone = true;
    }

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
        Host& state = hosts_[server_key(answer.final_url)];
        if (state.remaining && Clock::now() < state.reset.stated_end) {
            // The same window: answers may arrive out of order, and the lowest count holds.
            state.remaining = std::min(*state.remaining, count);
            return;
        }
        state.remaining = count;
        // Bounded before it is turned into milliseconds: a huge count would overflow.
        const long long cap_s = policy.max_rate_limit_wait.count() / 1000 + 1;
        state.reset = wait_from_now(
            std::min(milliseconds(std::min(seconds, cap_s) * 1000), policy.max_rate_limit_wait),
            policy.wait_scale);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Host> hosts_;
    long in_flight_ = 0;  // to all hosts
    std::uint64_t next_ticket_ = 0;
};

void Quotas::reconsider() {
    state_->reconsider();
}

namespace {

Error cancelled(const http::Request& request) {
    return make_error(std::string(http::method_name(request.method)) + " " +
                      uri::redact(request.url) + ": cancelled");
}

}  // namespace

Quotas::Quotas() : state_(std::make_unique<State>()) {}
Quotas::~Quotas() = default;

std::optional<milliseconds> rate_limit_wait(const http::Response& answer,
                                            std::chrono::system_clock::time_point now) {
    constexpr long long kLongest = 3600;  // seconds
    if (auto value = answer.header("Retry-After")) {
        if (auto seconds = http::parse_seconds(*value)) {
            return milliseconds(std::min(*seconds, kLongest) * 1000);
        }
        if (auto moment = http::parse_http_date(*value)) {
            const auto date = answer.header("Date");
            const auto sent = date ? http::parse_http_date(*date) : std::nullopt;
            // In milliseconds, where dates centuries apart still subtract without overflow.
            using std::chrono::time_point_cast;
            const milliseconds wait = time_point_cast<milliseconds>(*moment) -
                                      time_point_cast<milliseconds>(sent.value_or(now));
            return std::clamp(wait, milliseconds(0), milliseconds(kLongest * 1000));
        }
    }
    if (auto value = answer.header("x-ratelimit-reset")) {
        if (auto seconds = http::parse_seconds(*value)) {
            return milliseconds(std::min(*seconds, kLongest) * 1000);
        }
    }
    return http::wait_from_rate_limit_body(answer.body);
}

namespace {

Error refusal(const http::Request& request) {
    return make_error(std::string(http::method_name(request.method)) + " " +
                          uri::redact(request.url) + ": server returned 429 Too Many Requests",
                      ErrorKind::refused);
}

// The wait a 429 answer asks for (its body may be in the sink), bounded by the policy.
milliseconds refused_wait(const RetryPolicy& policy, const http::Response& answer,
                          const http::BodySink* sink) {
    auto asked = rate_limit_wait(answer);
    if (!asked && sink != nullptr && answer.body.empty()) {
        asked = http::wait_from_rate_limit_body(sink->kept());
    }
    return std::clamp(asked.value_or(policy.min_rate_limit_wait), policy.min_rate_limit_wait,
                      policy.max_rate_limit_wait);
}

}  // namespace

Result<http::Response> send_with_retries(http::Client& client, const http::Request& request,
                                         const RetryPolicy& policy, http::BodySink* sink) {
    // The tries an earlier sender used go on here; a later request starts afresh.
    Tries tries;
    if (policy.tries != nullptr) {
        tries = std::exchange(*policy.tries, Tries{});
    }
    // The hosts whose quotas the request depends on: the one asked, and those its redirects
    // reached (what their answers say of their quotas holds the next try too).
    std::vector<std::string> hosts{server_key(request.url)};
    const auto note_host = [&hosts](std::string reached) {
        if (std::find(hosts.begin(), hosts.end(), reached) == hosts.end()) {
            hosts.push_back(std::move(reached));
        }
    };
    for (auto& reached : tries.hosts) {
        note_host(std::move(reached));
    }
    // Without quotas to count in, the request keeps its own.
    std::optional<Quotas> own;
    Quotas::State& quotas =
        policy.quotas != nullptr ? *policy.quotas->state_ : *own.emplace().state_;
    if (tries.rate_limited > 0 && policy.on_refused) {
        // Refused before it came here: what is still to come of that wait is this request's own.
        auto left = quotas.still_held(hosts);
        if (tries.refused_while_awaited) {
            const auto asked = std::chrono::ceil<milliseconds>(tries.refusal_ends - Clock::now());
            if (asked > milliseconds(0)) {
                left = std::max(left.value_or(asked), asked);
            }
        }
        if (left) {
            policy.on_refused(*left);
        }
    }
    for (;;) {
        const auto in_order = quotas.acquire(policy, hosts, request.cancel);
        if (!in_order) {
            return cancelled(request);
        }
        Result<http::Response> result = client.send(request, sink);
        const bool refused = result && result->status == 429;
        const milliseconds wait = refused ? refused_wait(policy, *result, sink) : milliseconds(0);
        quotas.release(policy, hosts, *in_order, result ? &*result : nullptr, wait);
        if (result) {
            note_host(server_key(result->final_url));
        }
        if (refused) {
            if (++tries.rate_limited >= policy.rate_limit_tries) {
                return result;
            }
            if (policy.stop_at_refusal) {
                if (policy.tries != nullptr) {
                    tries.hosts = hosts;
                    tries.refusal_ends = Clock::now() + wait;
                    tries.refused_while_awaited =
                        policy.priority == nullptr || policy.priority->load() == 0;
                    *policy.tries = std::move(tries);
                }
                return refusal(request);
            }
            if (policy.on_refused) {
                policy.on_refused(wait);
            }
            continue;
        }
        const bool retry = result ? http::is_transient_status(result->status)
                                  : result.error().kind == ErrorKind::transient;
        if (!retry || ++tries.transient >= policy.transient_tries) {
            return result;
        }
        if (!quotas.sleep(milliseconds(1000 << (tries.transient - 1)), policy.wait_scale,
                          request.cancel)) {
            return cancelled(request);
        }
    }
}

}  // namespace morvane::platform
