// The limits of the hosts a run sends to, as one plan: it holds no thread and reads no clock. It
// is told what each try's answer said (its status, its rate-limit figures, a 429's wait, or a
// failure) and the time, and says whether a request may leave now and, if not, until when it is
// held. The retries (retry.cpp) ask it from their threads and sleep until the time it names; an
// event loop can ask it the same way.
//
// Per host:
//  - Its bucket: an answer saying that r of L requests remain and that the bucket is full again in
//    s seconds gives one request's worth back every s / (L - r) seconds; s is rounded down, and
//    the next comes in less than one interval, so the interval is taken as (s + 1) / (L - r - 1),
//    the tightest such bound of any answer (about s / (L - r) once the bucket is nearly empty).
//    Past what remains, one request leaves per interval, counted from when the request of that
//    answer went out; requests in flight count against what remains. The figures of the answer
//    to the latest request sent replace older ones, but of two requests in flight at once those
//    that show less left hold (either may have been counted first). Without a limit (L) nothing
//    is known of the refill: with none left, one request of priority 0 goes at a time, and a host
//    that means a fixed window refuses it with a 429, whose wait is honoured.
//  - A 429 holds every request to the host for the wait it asks (plus kRefusalSlack), from the
//    moment its answer is counted out; then the bucket has one request's worth.
//  - The first request is one of priority 0 (others wait for it) and goes alone until it ends;
//    so does the first after a 429's hold. Then as many as the host's window allows: it starts at
//    kMostInFlightPerHost, is halved by each 429 and grows by one with each answer that is not a
//    429.
//  - Down: once requests of kDownAfter addresses have failed after all their tries with nothing
//    usable from the host since they were sent, the host is down: later requests fail at once
//    with the last such failure, but for one let through every kProbeEvery, with one try, while
//    no other is (the others do not wait for it). A usable answer (any but 408, 5xx and 429)
//    makes the host up again.
// Over all hosts, a request not of priority 0 starts only while fewer than kMostInFlight are in
// flight. A request of priority 0 never waits for others in flight: it counts only those of
// priority 0 against the window and the bucket, and the others leave one request's worth of the
// bucket to it. When fewer may leave than wait, they leave by priority (lowest first), then in
// the order they came.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace morvane::platform {

// At most this many requests to one host are in flight, from every thread together.
inline constexpr int kMostInFlightPerHost = 8;
// A request not of priority 0 starts only while fewer than this many requests are in flight to
// all hosts together, those of priority 0 counted.
inline constexpr int kMostInFlight = 8;
// Added to a 429's wait: the server's count of it starts before its answer leaves.
inline constexpr std::chrono::milliseconds kRefusalSlack{20};
// How many addresses' requests must fail after all their tries, with nothing usable in between,
// before the host counts as down; and how often one request is let through to a host that is down.
inline constexpr std::size_t kDownAfter = 5;
inline constexpr std::chrono::milliseconds kProbeEvery{10000};

// The rate-limit figures an answer states (x-ratelimit-limit, -remaining, -reset).
struct RateFigures {
    std::optional<long long> limit;
    std::optional<long long> remaining;
    std::optional<long long> reset_s;
};

// How a request to a host that is down fails: as the failure that made it down did.
struct HostFailure {
    std::optional<long> status;  // an answer's status (408, 5xx); none: it failed without one
    std::string reason;          // the failure's text after "<METHOD> <address>: "
};

class Limiter {
  public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;
    using Id = std::uint64_t;

    // A request comes to wait for its `hosts` (server keys; the first is the one asked, whose
    // being down decides), for `address`, at `priority` (0: its caller waits for it now).
    Id enter(std::vector<std::string> hosts, std::string address, std::uint64_t priority);
    void set_priority(Id id, std::uint64_t priority);
    // It stops waiting (cancelled).
    void leave(Id id);

    struct Decision {
        enum class What { go, wait, down };
        What what = What::wait;
        // wait: ask again at this time at the latest; none: when something has changed.
        std::optional<Time> until;
        // wait: the wait for a host's bucket still to come, as the answers stated it, the first
        // time this request meets that wait.
        std::optional<std::chrono::milliseconds> to_announce;
        bool probe = false;     // go: one try only, to see whether the host is back
        HostFailure failure;    // down: what the request fails with
        bool in_order = false;  // go: it left as one of priority 0
    };
    // Whether the request may leave at `now`. On go it is in flight until `ended`; on down it is
    // gone.
    Decision decide(Id id, Time now);

    // What a try's answer said; none for a try that failed without one.
    struct Answer {
        long status = 0;
        std::string host;  // the server key of the host that answered
        RateFigures figures;
        std::chrono::milliseconds refused_wait{0};  // of a 429, as asked and bounded
        // Multiplies the waits it causes (0 to 1; what is announced stays as stated), each at
        // most `longest`.
        double scale = 1.0;
        std::chrono::milliseconds longest{60000};
    };
    // The try of a request in flight ended at `now`; it went out at `sent` (its connection made:
    // about when the host counted it).
    void ended(Id id, const std::optional<Answer>& answer, Time sent, Time now);
    // A request to `host` for `address`, first sent at `first_sent`, failed after all its tries.
    void gave_up(const std::string& host, const std::string& address, const HostFailure& failure,
                 Time first_sent, Time now);

    // The wait still to come, as the answers stated it, of a 429's hold of one of `hosts`; none
    // when no hold is on.
    std::optional<std::chrono::milliseconds> still_held(const std::vector<std::string>& hosts,
                                                        Time now) const;
    bool is_down(const std::string& host) const;

  private:
    struct Hold {
        Time stated_end;
        Time until;
    };
    struct Bucket {
        long long remaining = 0;
        std::optional<long long> limit;
        // Stated and real (scaled) time for one request's worth; none: the refill is unknown.
        std::optional<std::chrono::microseconds> interval;
        std::chrono::microseconds real_interval{0};
        Time from{};       // when the refill counts from
        Time sent{};       // when the request of its figures was sent
        Time answered{};   // and when its answer came
        Time forget_at{};  // of an unknown refill: when the figures are stale
        double scale = 1.0;
    };
    struct Host {
        std::optional<Hold> held;
        std::optional<Bucket> bucket;
        // The time for one request's worth, as the answers' figures bound it.
        std::optional<std::chrono::microseconds> interval;
        long in_flight = 0;
        long in_order = 0;
        int window = kMostInFlightPerHost;
        bool alone = true;
        bool opened = false;
        // Down: the addresses failed since the last usable answer, and when it came.
        std::set<std::string> failed;
        Time last_usable{};
        bool down = false;
        HostFailure failure;
        Time next_probe{};
        bool probing = false;
        std::vector<Id> waiting;
    };
    struct Request {
        std::vector<std::string> hosts;
        std::string address;
        std::uint64_t priority = 0;
        bool waiting = true;
        bool in_order = false;
        bool probe = false;
        std::map<std::string, Time> announced;  // per host, the end of the bucket's wait told
    };
    struct Room {
        long free = 0;
        std::optional<Time> until;
        std::optional<Time> stated_end;  // of a wait for the bucket
    };

    Room room_of(Host& host, Time now, bool in_order);
    bool before(Id a, Id b) const;
    void stop_waiting(Id id);
    static void note_figures(Host& host, const Answer& answer, Time sent, Time now);

    std::map<std::string, Host> hosts_;
    std::map<Id, Request> requests_;
    long in_flight_ = 0;
    Id next_id_ = 0;
};

}  // namespace morvane::platform
