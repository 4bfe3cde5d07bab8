#include "platform/http/limiter.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/http/http.hpp"

namespace morvane::platform {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

microseconds scaled(microseconds stated, double scale) {
    return std::chrono::duration_cast<microseconds>(stated * std::clamp(scale, 0.0, 1.0));
}

}  // namespace

Limiter::Id Limiter::enter(std::vector<std::string> hosts, std::string address,
                           std::uint64_t priority) {
    const Id id = next_id_++;
    for (const auto& host : hosts) {
        hosts_[host].waiting.push_back(id);
    }
    Request request;
    request.hosts = std::move(hosts);
    request.address = std::move(address);
    request.priority = priority;
    requests_[id] = std::move(request);
    return id;
}

void Limiter::set_priority(Id id, std::uint64_t priority) {
    if (const auto found = requests_.find(id); found != requests_.end()) {
        found->second.priority = priority;
    }
}

void Limiter::leave(Id id) {
    stop_waiting(id);
    requests_.erase(id);
}

void Limiter::stop_waiting(Id id) {
    Request& request = requests_.at(id);
    if (!request.waiting) {
        return;
    }
    request.waiting = false;
    for (const auto& host : request.hosts) {
        auto& waiting = hosts_[host].waiting;
        waiting.erase(std::remove(waiting.begin(), waiting.end(), id), waiting.end());
    }
}

bool Limiter::before(Id a, Id b) const {
    const auto pa = requests_.at(a).priority;
    const auto pb = requests_.at(b).priority;
    return pa != pb ? pa < pb : a < b;
}

Limiter::Room Limiter::room_of(Host& host, Time now, bool in_order) {
    if (!in_order && !host.opened) {
        return {};
    }
    if (host.held) {
        if (now < host.held->until) {
            return {0, host.held->until, std::nullopt};
        }
        host.held.reset();
    }
    if (host.bucket && !host.bucket->interval && now >= host.bucket->forget_at) {
        host.bucket.reset();  // what it said held until its reset
    }
    long most = host.alone ? 1 : host.window;
    const long counted = in_order ? host.in_order : host.in_flight;
    Room room;
    if (host.bucket) {
        const Bucket& bucket = *host.bucket;
        // Of what remains, one request's worth stays for a request of priority 0.
        const long long reserve = in_order ? 0 : 1;
        long long allowed = 0;
        if (!bucket.interval) {
            allowed = bucket.remaining - reserve;
            if (allowed < 1) {
                // Nothing is known of the refill: one request of priority 0 at a time, whose
                // refusal, if any, says how long to wait.
                allowed = in_order ? 1 : 0;
                if (!in_order) {
                    room.until = bucket.forget_at;
                }
            }
        } else {
            constexpr long long kMany = std::numeric_limits<int>::max();
            long long tokens = kMany;
            if (bucket.real_interval.count() > 0) {
                const long long refilled =
                    now < bucket.from ? 0 : (now - bucket.from) / bucket.real_interval;
                tokens = std::min(kMany, bucket.remaining + refilled);
            }
            if (bucket.limit) {
                tokens = std::min(tokens, *bucket.limit);
            }
            allowed = tokens - reserve;
            const long long need = counted + reserve + 1 - bucket.remaining;
            if (allowed - counted < 1 && most - counted >= 1 &&
                (!bucket.limit || counted + reserve + 1 <= *bucket.limit)) {
                // The bucket holds it: until its next request's worth.
                const Time until = bucket.from + bucket.real_interval * need;
                room.until = until;
                // As the answers stated it: from when the request was sent, without the slack.
                room.stated_end = bucket.sent + *bucket.interval * need;
            }
        }
        most = static_cast<long>(std::min<long long>(most, allowed));
    }
    room.free = most - counted;
    return room;
}

Limiter::Decision Limiter::decide(Id id, Time now) {
    Request& request = requests_.at(id);
    const bool in_order = request.priority == 0;
    Host& asked = hosts_[request.hosts.front()];
    Decision decision;
    bool probe = false;
    if (asked.down) {
        if (asked.probing || now < asked.next_probe) {
            decision.what = Decision::What::down;
            decision.failure = asked.failure;
            leave(id);
            return decision;
        }
        probe = true;
    }
    bool may_start = in_order || in_flight_ < kMostInFlight;
    for (const auto& key : request.hosts) {
        Host& host = hosts_[key];
        const Room room = room_of(host, now, in_order);
        if (room.until && (!decision.until || *room.until < *decision.until)) {
            decision.until = room.until;
        }
        if (room.stated_end) {
            auto& announced = request.announced[key];
            if (announced != *room.stated_end) {
                announced = *room.stated_end;
                const auto left = std::chrono::ceil<milliseconds>(*room.stated_end - now);
                decision.to_announce =
                    std::max(decision.to_announce.value_or(milliseconds(0)), left);
            }
        }
        const auto ahead_of_me =
            std::count_if(host.waiting.begin(), host.waiting.end(), [&](Id other) {
                return other != id && before(other, id) &&
                       (!in_order || requests_.at(other).priority == 0);
            });
        if (room.free <= ahead_of_me) {
            may_start = false;
        }
    }
    if (!may_start) {
        decision.what = Decision::What::wait;
        return decision;
    }
    for (const auto& key : request.hosts) {
        Host& host = hosts_[key];
        ++host.in_flight;
        host.in_order += in_order ? 1 : 0;
        host.opened = host.opened || in_order;
    }
    ++in_flight_;
    if (probe) {
        asked.probing = true;
    }
    stop_waiting(id);
    request.in_order = in_order;
    request.probe = probe;
    decision = Decision{};
    decision.what = Decision::What::go;
    decision.probe = probe;
    decision.in_order = in_order;
    return decision;
}

void Limiter::note_figures(Host& host, const Answer& answer, Time sent, Time now) {
    const RateFigures& figures = answer.figures;
    if (!figures.remaining) {
        return;
    }
    const auto tokens_at = [now](const Bucket& b) {
        if (!b.interval || b.real_interval.count() == 0 || now < b.from) {
            return b.remaining;
        }
        return b.remaining + (now - b.from) / b.real_interval;
    };
    // Bounded, so that no count of them overflows.
    constexpr long long kMost = std::numeric_limits<int>::max();
    Bucket bucket;
    bucket.remaining = std::clamp(*figures.remaining, 0LL, kMost);
    if (figures.limit) {
        bucket.limit = std::clamp(*figures.limit, 0LL, kMost);
    }
    bucket.sent = sent;
    bucket.scale = std::clamp(answer.scale, 0.0, 1.0);
    // Bounded before it is turned into microseconds: a huge count would overflow.
    const long long longest_s = answer.longest.count() / 1000 + 1;
    const long long reset_s = std::min(figures.reset_s.value_or(0), longest_s);
    if (bucket.limit && *bucket.limit > bucket.remaining && figures.reset_s) {
        // Full in reset_s (rounded down) with L - r missing: the next in less than an interval,
        // the others one interval apart, so the interval is more than reset_s / (L - r) and
        // less than (reset_s + 1) / (L - r - 1). It is the host's own: the tightest bound any
        // answer gave holds, unless an answer shows it too short.
        const long long missing = *bucket.limit - bucket.remaining;
        const auto at_most =
            std::min(microseconds((reset_s + 1) * 1000000 / std::max(1LL, missing - 1)),
                     microseconds(answer.longest));
        const auto at_least = microseconds(reset_s * 1000000 / missing);
        if (!host.interval || at_least > *host.interval) {
            host.interval = at_most;
        } else {
            host.interval = std::min(*host.interval, at_most);
        }
        const microseconds interval = *host.interval;
        bucket.interval = interval;
        bucket.real_interval = scaled(interval, bucket.scale);
        // The request was counted when it reached the server, a little after it was sent.
        const microseconds slack = std::max(microseconds(2000), interval / 50);
        bucket.from = sent + scaled(slack, bucket.scale);
    } else {
        // Not scaled: it is no wait of a request's, only how long the figures hold.
        bucket.forget_at = now + std::min(microseconds(milliseconds(reset_s * 1000)),
                                          microseconds(answer.longest));
    }
    // Of two requests in flight at once, either may have been counted first (requests overtake
    // one another, on the way and at the server): the figures that show less left hold. So an
    // answer to a request sent earlier than that of the figures held replaces them only when it
    // shows less left, and one to a request sent later but before their answer came only when it
    // shows no more.
    bucket.answered = now;
    if (host.bucket && sent < host.bucket->answered) {
        const bool earlier = sent < host.bucket->sent;
        const long long mine = tokens_at(bucket);
        const long long held = tokens_at(*host.bucket);
        if (earlier ? mine >= held : mine > held) {
            return;
        }
    }
    host.bucket = bucket;
}

void Limiter::ended(Id id, const std::optional<Answer>& answer, Time sent, Time now) {
    const Request request = std::move(requests_.at(id));
    requests_.erase(id);
    --in_flight_;
    for (const auto& key : request.hosts) {
        Host& host = hosts_[key];
        --host.in_flight;
        host.in_order -= request.in_order ? 1 : 0;
    }
    Host& asked = hosts_[request.hosts.front()];
    if (request.probe) {
        asked.probing = false;
        asked.next_probe = now + kProbeEvery;
    }
    if (!answer) {
        // A host that does not answer is not held to one request at a time: the others may
        // find out as soon as this one did.
        for (const auto& key : request.hosts) {
            hosts_[key].alone = false;
        }
        return;
    }
    Host& by = hosts_[answer->host.empty() ? request.hosts.front() : answer->host];
    if (request.in_order) {
        // A redirect's host is open too: the one-step run reached it with this request.
        by.opened = true;
    }
    if (answer->status == 429) {
        note_figures(by, *answer, sent, now);
        const double scale = std::clamp(answer->scale, 0.0, 1.0);
        const microseconds stated =
            std::min(microseconds(answer->refused_wait), microseconds(answer->longest));
        const Hold hold{now + stated, now + scaled(stated + microseconds(kRefusalSlack), scale)};
        if (!by.held || hold.until > by.held->until) {
            by.held = hold;
        }
        if (by.bucket && by.bucket->interval) {
            // After the wait, the bucket has one request's worth.
            by.bucket->remaining = 0;
            by.bucket->from = by.held->until - by.bucket->real_interval;
        }
        by.window = std::max(1, by.window / 2);
        by.alone = true;
        return;
    }
    note_figures(by, *answer, sent, now);
    for (const auto& key : request.hosts) {
        Host& host = hosts_[key];
        if (host.alone) {
            host.alone = false;
        } else {
            host.window = std::min(host.window + 1, kMostInFlightPerHost);
        }
    }
    if (!http::is_transient_status(answer->status)) {
        for (Host* host : {&asked, &by}) {
            host->failed.clear();
            host->down = false;
            host->last_usable = now;
        }
    }
}

void Limiter::gave_up(const std::string& host, const std::string& address,
                      const HostFailure& failure, Time first_sent, Time now) {
    Host& state = hosts_[host];
    if (state.down) {
        state.failure = failure;
        return;
    }
    if (first_sent < state.last_usable) {
        return;  // the host answered meanwhile: the fault may be this address's
    }
    state.failed.insert(address);
    state.failure = failure;
    if (state.failed.size() >= kDownAfter) {
        state.down = true;
        state.next_probe = now + kProbeEvery;
    }
}

std::optional<milliseconds> Limiter::still_held(const std::vector<std::string>& hosts,
                                                Time now) const {
    std::optional<milliseconds> longest;
    for (const auto& key : hosts) {
        const auto found = hosts_.find(key);
        if (found == hosts_.end() || !found->second.held || found->second.held->until <= now) {
            continue;
        }
        const auto left = std::max(
            milliseconds(1), std::chrono::ceil<milliseconds>(found->second.held->stated_end - now));
        longest = std::max(longest.value_or(left), left);
    }
    return longest;
}

bool Limiter::is_down(const std::string& host) const {
    const auto found = hosts_.find(host);
    return found != hosts_.end() && found->second.down;
}

}  // namespace morvane::platform
