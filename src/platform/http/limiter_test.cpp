// The rules of the hosts' limits, driven directly: no server, no thread, no clock.
#include "platform/http/limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace morvane::platform {
namespace {

using std::chrono::milliseconds;
using Time = Limiter::Time;
using What = Limiter::Decision::What;

const std::string kHost = "api.test:443";

// A limiter and a clock of its own, in milliseconds from 0.
struct Drive {
    Limiter plan;
    Time t0{};

    Time at(long long ms) const { return t0 + milliseconds(ms); }

    // Enters a request for `address` at `priority` and asks at `ms`.
    std::pair<Limiter::Id, Limiter::Decision> ask(long long ms, std::uint64_t priority = 0,
                                                  const std::string& address = "a") {
        const auto id = plan.enter({kHost}, address, priority);
        return {id, plan.decide(id, at(ms))};
    }
    // A request that leaves at `sent` and is answered `status` with `figures` at `answered`.
    void answered(long long sent, long long answered, long status = 200, RateFigures figures = {},
                  long long refused_ms = 0) {
        const auto [id, decision] = ask(sent);
        ASSERT_EQ(decision.what, What::go) << "at " << sent;
        end(id, sent, answered, status, figures, refused_ms);
    }
    void end(Limiter::Id id, long long sent, long long answered, long status = 200,
             RateFigures figures = {}, long long refused_ms = 0) {
        plan.ended(id,
                   Limiter::Answer{.status = status,
                                   .host = kHost,
                                   .figures = figures,
                                   .refused_wait = milliseconds(refused_ms)},
                   at(sent), at(answered));
    }
    void failed(Limiter::Id id, long long sent, long long ended) {
        plan.ended(id, std::nullopt, at(sent), at(ended));
    }
    // When a request of `priority` asked at `ms` may leave: at `ms` ("go"), or the time named.
    std::string when(long long ms, std::uint64_t priority = 0) {
        const auto [id, decision] = ask(ms, priority);
        if (decision.what == What::go) {
            failed(id, ms, ms);
            return "go";
        }
        if (decision.what == What::down) {
            return "down";
        }
        plan.leave(id);
        if (!decision.until) {
            return "wait";
        }
        return "at " + std::to_string(
                           std::chrono::duration_cast<milliseconds>(*decision.until - t0).count());
    }
};

RateFigures bucket(long long limit, long long remaining, long long reset_s) {
    return {limit, remaining, reset_s};
}

TEST(Limiter, TheFirstRequestIsOneOfPriorityZeroAndGoesAloneUntilItEnds) {
    Drive d;
    EXPECT_EQ(d.when(0, 3), "wait");  // nothing sent for later before the first of priority 0
    const auto [first, decision] = d.ask(0);
    ASSERT_EQ(decision.what, What::go);
    EXPECT_EQ(d.when(1), "wait");  // alone until its answer
    d.end(first, 0, 10);
    EXPECT_EQ(d.when(10, 3), "go");
    // A first request that fails without an answer ends its going alone too: a host that never
    // answers is not asked one request at a time.
    Drive mute;
    const auto [lone, left] = mute.ask(0);
    ASSERT_EQ(left.what, What::go);
    mute.failed(lone, 0, 2000);
    const auto [one, a] = mute.ask(2000);
    EXPECT_EQ(a.what, What::go);
    EXPECT_EQ(mute.when(2000, 3), "go");
    mute.failed(one, 2000, 4000);
}

// r of L remaining, full in s seconds (rounded down): one request's worth back at most every
// (s + 1) / (L - r - 1) seconds, counted from when the request of the answer was sent (and a
// slack of 2 ms or a fiftieth of the interval); past what remains, one request per interval.
TEST(Limiter, PacesPastTheBurstToTheBucketsRefill) {
    struct Case {
        const char* what;
        RateFigures figures;
        long long ask_at;
        const char* expected;
    };
    const Case cases[] = {
        {"299 of 300 remain", bucket(300, 299, 0), 20, "go"},
        {"none of 300 left, full in 59 s: 200.7 ms", bucket(300, 0, 59), 20, "at 204"},
        {"the interval come", bucket(300, 0, 59), 205, "go"},
        {"none of 60 left, full in 11 s: 203.4 ms", bucket(60, 0, 11), 20, "at 207"},
        {"none of 300 left, full in 5 s: 20.1 ms", bucket(300, 0, 5), 10, "at 22"},
        {"a reset of 0 with one left", bucket(300, 1, 0), 20, "go"},
        // Never held for a whole reset because none remained.
        {"none of 10 left, full in 3 s: 444 ms", bucket(10, 0, 3), 20, "at 453"},
        {"a huge reset: at most the longest wait", bucket(1, 0, 99999999999999), 20, "at 61200"},
        {"huge figures", bucket(9223372036854775807, 9223372036854775806, 9223372036854775807), 20,
         "go"},
        {"more remaining than the limit", bucket(10, 50, 3), 20, "go"},
        // Without a limit nothing is known of the refill: one request at a time.
        {"no limit, none left", RateFigures{std::nullopt, 0, 30}, 20, "go"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Drive d;
        d.answered(0, 10, 200, c.figures);
        EXPECT_EQ(d.when(c.ask_at), c.expected);
    }
}

TEST(Limiter, RequestsInFlightCountAgainstWhatRemains) {
    Drive d;
    d.answered(0, 10, 200, bucket(10, 2, 3));  // one back every 571 ms at most
    d.answered(10, 20);                        // the window opens; no figures: they stay
    const auto [one, first] = d.ask(30);
    const auto [two, second] = d.ask(30);
    EXPECT_EQ(first.what, What::go);
    EXPECT_EQ(second.what, What::go);
    // Two in flight of the two that remained: the next waits for the refill.
    EXPECT_EQ(d.when(30), "at 582");
    // Work ahead leaves one request's worth to the installation.
    d.failed(two, 30, 40);
    EXPECT_EQ(d.when(40, 5), "at 582");
    EXPECT_EQ(d.when(40), "go");
    d.failed(one, 30, 40);
}

TEST(Limiter, TheFiguresOfTheLatestRequestSentReplaceOlderOnes) {
    Drive d;
    d.answered(0, 10);
    const auto [early, a] = d.ask(20);
    const auto [late, b] = d.ask(30);
    ASSERT_EQ(a.what, What::go);
    ASSERT_EQ(b.what, What::go);
    d.end(late, 30, 40, 200, bucket(300, 0, 59));
    d.end(early, 20, 50, 200, bucket(300, 250, 9));  // sent earlier, answered later: older
    EXPECT_EQ(d.when(60), "at 234");
    d.answered(240, 250, 200, bucket(300, 100, 39));  // a newer answer: 100 remain
    EXPECT_EQ(d.when(260), "go");
    // An answer to a request sent earlier that shows less left was counted later: it holds.
    const auto [first, c] = d.ask(300);
    const auto [second, e] = d.ask(310);
    ASSERT_EQ(c.what, What::go);
    ASSERT_EQ(e.what, What::go);
    d.end(second, 310, 320, 200, bucket(300, 1, 59));
    d.end(first, 300, 330, 200, bucket(300, 0, 59));
    EXPECT_EQ(d.when(340), "at 504");
    // One sent later, but before the answer of the figures held came, may have been counted
    // first (its connection was still being made, or the server met it late): showing more
    // left, it does not replace them. One sent after that answer does.
    Drive o;
    o.answered(0, 10);
    const auto [held, g] = o.ask(20);
    const auto [overlapping, h] = o.ask(30);
    ASSERT_EQ(g.what, What::go);
    ASSERT_EQ(h.what, What::go);
    o.end(held, 20, 50, 200, bucket(300, 0, 59));
    o.end(overlapping, 30, 60, 200, bucket(300, 1, 59));
    EXPECT_EQ(o.when(70), "at 224");
    o.answered(230, 240, 200, bucket(300, 5, 59));
    EXPECT_EQ(o.when(250), "go");
}

// A 429's wait holds every request to the host (plus a slack of 20 ms); then the bucket has one
// request's worth, and the next goes alone.
TEST(Limiter, ARefusalHoldsTheHostForTheWaitItAsked) {
    Drive d;
    d.answered(0, 10);
    d.answered(10, 20, 429, bucket(300, 0, 59), 16);
    EXPECT_EQ(d.plan.still_held({kHost}, d.at(30)), milliseconds(6));  // as stated
    EXPECT_EQ(d.when(21), "at 56");
    EXPECT_EQ(d.when(21, 4), "at 56");
    const auto [next, go] = d.ask(56);
    EXPECT_EQ(go.what, What::go);
    EXPECT_EQ(d.when(57), "wait");  // alone after a hold
    d.end(next, 56, 60, 200, bucket(300, 0, 59));
    EXPECT_EQ(d.when(61), "at 260");
}

// Failed after all their tries, with nothing usable since they were sent: 5 addresses make the
// host down; then requests fail at once, one let through every 10 s with one try.
TEST(Limiter, AHostDownCostsOneRequestsTries) {
    const HostFailure failure{503, ""};
    Drive d;
    d.answered(0, 10);
    for (const char* address : {"a", "b", "c", "d"}) {
        d.plan.gave_up(kHost, address, failure, d.at(20), d.at(3020));
    }
    EXPECT_FALSE(d.plan.is_down(kHost));
    d.plan.gave_up(kHost, "a", failure, d.at(3020), d.at(6020));  // the same address again
    EXPECT_FALSE(d.plan.is_down(kHost));
    d.plan.gave_up(kHost, "e", failure, d.at(20), d.at(6020));
    ASSERT_TRUE(d.plan.is_down(kHost));
    const auto [id, decision] = d.ask(6030);
    EXPECT_EQ(decision.what, What::down);
    EXPECT_EQ(decision.failure.status, 503);
    // The probe, with one try; the others meanwhile fail at once and do not wait for it.
    const auto [probe, let] = d.ask(16020);
    ASSERT_EQ(let.what, What::go);
    EXPECT_TRUE(let.probe);
    EXPECT_EQ(d.when(16021), "down");
    d.failed(probe, 16020, 16030);
    EXPECT_EQ(d.when(16040), "down");
    const auto [again, up] = d.ask(26030);
    ASSERT_TRUE(up.probe);
    d.end(again, 26030, 26040);  // usable: up again
    EXPECT_FALSE(d.plan.is_down(kHost));
    EXPECT_EQ(d.when(26050), "go");
}

// What does not make a host down: an answer in between (a blip the next try outlives, a host
// that fails each request once, one project's queries failing among answered ones), a request
// sent before the last usable answer, a 429.
TEST(Limiter, WhatIsNoOutage) {
    const HostFailure failure{std::nullopt, "Connection refused"};
    {
        SCOPED_TRACE("answers in between");
        Drive d;
        for (int n = 0; n < 10; ++n) {
            d.plan.gave_up(kHost, "broken" + std::to_string(n % 2), failure, d.at(n * 100),
                           d.at(n * 100 + 50));
            d.answered(n * 100 + 50, n * 100 + 60);
        }
        EXPECT_FALSE(d.plan.is_down(kHost));
    }
    {
        SCOPED_TRACE("the host answered while they were tried");
        Drive d;
        d.answered(0, 10);
        d.answered(20, 500);
        for (const char* address : {"a", "b", "c", "d", "e", "f"}) {
            d.plan.gave_up(kHost, address, failure, d.at(5), d.at(3005));
        }
        EXPECT_FALSE(d.plan.is_down(kHost));
    }
    {
        SCOPED_TRACE("refusals are no failures");
        Drive d;
        d.answered(0, 10);
        for (int n = 0; n < 6; ++n) {
            d.answered(100 + n * 100, 110 + n * 100, 429, {}, 10);
        }
        EXPECT_FALSE(d.plan.is_down(kHost));
        EXPECT_EQ(d.when(1000), "go");
    }
}

// A request of priority 0 never waits behind work ahead; work ahead waits by priority, and
// not more than kMostInFlight are in flight for it over all hosts.
TEST(Limiter, TheInstallationsRequestGoesFirst) {
    Drive d;
    d.answered(0, 10);
    for (int i = 0; i < 8; ++i) {
        d.answered(10 + i, 20 + i);  // the window opens to 8
    }
    std::vector<Limiter::Id> ahead;
    for (int i = 0; i < kMostInFlight; ++i) {
        const auto [id, decision] = d.ask(100, 5);
        ASSERT_EQ(decision.what, What::go) << i;
        ahead.push_back(id);
    }
    EXPECT_EQ(d.when(100, 5), "wait");
    EXPECT_EQ(d.when(100), "go");
    // Of two waiting, the lower priority goes first when room comes.
    const auto late = d.plan.enter({kHost}, "late", 9);
    const auto soon = d.plan.enter({kHost}, "soon", 2);
    d.failed(ahead.back(), 100, 110);
    EXPECT_EQ(d.plan.decide(late, d.at(110)).what, What::wait);
    EXPECT_EQ(d.plan.decide(soon, d.at(110)).what, What::go);
}

}  // namespace
}  // namespace morvane::platform
