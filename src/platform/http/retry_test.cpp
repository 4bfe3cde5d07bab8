#include "platform/http/retry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/http/http_text.hpp"

#include "loopback.hpp"
#include "probe.hpp"

namespace morvane::platform {
namespace {

using morvane_test::LoopbackServer;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const char* kRateLimitBody =
    R"({"error":"ratelimit_error","description":"You are being rate-limited. Please wait 141 milliseconds. 0/300 remaining."})";
// The wording since August 2026.
const char* kRateLimitBody2026 =
    R"({"error":"ratelimit_error","description":"rate limit exceeded; retry after 16 milliseconds"})";

// The host the retried requests go to: one that the test certificate of the hosts file names, or,
// routed by the test seam, one that the loopback servers' certificate names.
std::string retry_host() {
    return morvane_test::routed_by_hosts_file() ? "retry.test" : "retry.morvane.test";
}

// A server whose answers to /x follow a script: the n-th request gets the n-th step (the last
// step repeats). The requests go through the retries of the probe program (send_with_retries
// with the program's catalogue client and retry policy): the Linux build's, or, when the tests
// drive the Windows build, the Windows build's under Wine. Each run of the probe is a process of
// its own, so what one test's answers say about the host's quota never delays the next test.
class Scripted : public ::testing::Test {
  protected:
    using Step = std::function<void(httplib::Response&)>;

    void SetUp() override {
        serve_script(server);
        server.start(host);
        routes = {server.route(host)};
    }

    // Answers /x from the script.
    void serve_script(LoopbackServer& on) {
        on.http().Get("/x", [this](const httplib::Request&, httplib::Response& res) {
            const size_t n = std::min<size_t>(count++, steps.size() - 1);
            steps[n](res);
        });
    }

    // Multiplies every wait between tries.
    void scale(double factor) { scale_ = factor; }

    // What one request gave: the result, what was printed while it was sent, and the time.
    struct Outcome {
        Result<http::Response> result;
        std::string printed;
        milliseconds took{};
    };
    // Sends GET of each path in turn, from one run of the program's retries.
    std::vector<Outcome> get_each(const std::vector<std::string>& paths) {
        std::vector<std::string> args = {"--retries"};
        for (const auto& path : paths) {
            args.push_back("GET");
            args.push_back("https://" + host + path);
        }
        std::vector<std::string> environment = {"MORVANE_TEST_RETRY_SCALE=" +
                                                std::to_string(scale_)};
        if (stall_s > 0) {
            environment.push_back("MORVANE_TEST_STALL_S=" + std::to_string(stall_s));
        }
        std::vector<Outcome> outcomes;
        for (const auto& sent : morvane_test::run_probe(args, routes, environment)) {
            outcomes.push_back({sent.result(), sent.printed, sent.took});
        }
        if (outcomes.size() != paths.size()) {
            throw std::runtime_error("the probe gave " + std::to_string(outcomes.size()) +
                                     " outcomes for " + std::to_string(paths.size()) + " requests");
        }
        return outcomes;
    }
    Outcome get(const std::string& path = "/x") { return std::move(get_each({path}).front()); }

    static Step ok() {
        return [](httplib::Response& res) {
            res.set_header("x-ratelimit-remaining", "299");
            res.set_content("[]", "application/json");
        };
    }
    // A 429 with the bucket's headers; `body` names the wait, when given.
    static Step limited(const char* reset, const char* body = kRateLimitBody) {
        return [reset, body](httplib::Response& res) {
            res.status = 429;
            res.set_header("x-ratelimit-limit", "300");
            res.set_header("x-ratelimit-remaining", "0");
            if (reset != nullptr) {
                res.set_header("x-ratelimit-reset", reset);
            }
            res.set_content(body, "application/json");
        };
    }
    static Step status(int code) {
        return [code](httplib::Response& res) {
            res.status = code;
            res.set_content("<html>busy</html>", "text/html");
        };
    }

    const std::string host = retry_host();
    LoopbackServer server;
    std::vector<std::string> routes;  // connect-to entries of the hosts served
    std::vector<Step> steps;
    std::atomic<size_t> count{0};
    long stall_s = 0;  // the stall time-out; 0: the program's
    double scale_ = 0.05;
};

TEST_F(Scripted, RateLimitedThenServedWaitsTheAnnouncedReset) {
    steps = {limited("4", "{}"), ok()};
    auto outcome = get();
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_EQ(outcome.result->status, 200);
    EXPECT_EQ(outcome.printed, "Rate limit reached, waiting 4 s...\n");
    EXPECT_GE(outcome.took, milliseconds(180));  // 4 s at the test's time scale of 0.05
    EXPECT_EQ(count, 2u);
}

TEST_F(Scripted, RateLimitWaitComesFromRetryAfterOrTheBody) {
    steps = {[](httplib::Response& res) {
                 limited("9")(res);
                 res.set_header("Retry-After", "2");
             },
             limited("59", kRateLimitBody2026), limited("600", "{}"), limited(nullptr, "{}"), ok()};
    auto outcome = get();
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().text;
    EXPECT_EQ(outcome.result->status, 200);
    EXPECT_EQ(count, 5u);
    // Retry-After wins; the body's 16 ms (before the reset of 59 s) is waited without a line; a
    // reset of 600 s is cut to 60; with nothing named, 1 s.
    EXPECT_EQ(outcome.printed,
              "Rate limit reached, waiting 2 s...\nRate limit reached, waiting 60 s...\n"
              "Rate limit reached, waiting 1 s...\n");
}

// The catalogue's 429 says 16 ms in its body and 59 s (the time until its bucket is full) in
// x-ratelimit-reset: the request goes again after the 16 ms, not a minute later, and says
// nothing. The waits are not shortened.
TEST_F(Scripted, ARefusalAskingForMillisecondsIsWaitedSoSilently) {
    scale(1);
    steps = {limited("59", kRateLimitBody2026), ok()};
    auto outcome = get();
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().text;
    EXPECT_EQ(outcome.result->status, 200);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(outcome.printed, "");
    EXPECT_LT(outcome.took, std::chrono::seconds(30));  // a wait for the reset would take 59 s
}

TEST_F(Scripted, GivesUpAfterFiveRateLimitedTries) {
    scale(0);
    steps = {limited("1", "{}")};
    auto outcome = get();
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_EQ(outcome.result->status, 429);
    EXPECT_EQ(count, 5u);
    std::string four_waits;
    for (int i = 0; i < 4; ++i) {
        four_waits += "Rate limit reached, waiting 1 s...\n";
    }
    EXPECT_EQ(outcome.printed, four_waits);
}

// None of 3 left, the bucket full within 3 s (rounded down: within 4 s, the next within one
// interval): the next request waits for one request's worth, at most 2 s.
TEST_F(Scripted, ExhaustedQuotaDelaysTheNextRequestToThatHost) {
    steps = {[](httplib::Response& res) {
                 ok()(res);
                 res.headers.erase("x-ratelimit-remaining");
                 res.set_header("x-ratelimit-limit", "3");
                 res.set_header("x-ratelimit-remaining", "0");
                 res.set_header("x-ratelimit-reset", "3");
             },
             ok()};
    // The second names the host's port, which is the same server.
    auto outcomes = get_each({"/x", ":443/x", "/x"});
    auto& first = outcomes[0];
    EXPECT_EQ(first.printed, "");
    auto& second = outcomes[1];
    ASSERT_TRUE(second.result.has_value()) << second.result.error().text;
    EXPECT_EQ(second.result->status, 200);
    EXPECT_EQ(second.printed, "Rate limit reached, waiting 2 s...\n");
    // It left 2 s after the first was sent, at the test's time scale of 0.05.
    EXPECT_GE(first.took + second.took, milliseconds(100));
    auto& third = outcomes[2];
    EXPECT_EQ(third.printed, "");
}

// A 429 from the host a redirect reached holds the next try for the announced time.
TEST_F(Scripted, RateLimitedRedirectTargetIsWaitedFor) {
    const std::string target = "other.test";
    LoopbackServer target_server;
    serve_script(target_server);
    target_server.start(target);
    routes.push_back(target_server.route(target));
    server.http().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("https://" + target + "/x");
    });
    steps = {limited("3", "{}"), ok()};
    auto outcome = get("/moved");
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_EQ(outcome.result->status, 200);
    EXPECT_EQ(outcome.printed, "Rate limit reached, waiting 3 s...\n");
    EXPECT_GE(outcome.took, milliseconds(140));  // 3 s at the test's time scale of 0.05
    EXPECT_EQ(count, 2u);
}

TEST_F(Scripted, HugeResetOfAnExhaustedQuotaWaitsTheLongestWait) {
    scale(0.001);
    for (const char* reset : {"99999999999999999", "9300000000000000", "61"}) {
        SCOPED_TRACE(reset);
        steps = {[reset](httplib::Response& res) {
                     ok()(res);
                     res.headers.erase("x-ratelimit-remaining");
                     res.set_header("x-ratelimit-limit", "1");
                     res.set_header("x-ratelimit-remaining", "0");
                     res.set_header("x-ratelimit-reset", reset);
                 },
                 ok()};
        count = 0;
        auto both = get_each({"/x", "/x"});
        EXPECT_EQ(both[0].printed, "");
        auto& second = both[1];
        ASSERT_TRUE(second.result.has_value()) << second.result.error().text;
        EXPECT_EQ(second.result->status, 200);
        EXPECT_EQ(second.printed, "Rate limit reached, waiting 60 s...\n");
    }
}

TEST_F(Scripted, TransientStatusesAreRetriedSilentlyThreeTimes) {
    struct Case {
        std::vector<Step> script;
        long final_status;
        size_t requests;
    };
    const Case cases[] = {
        {{status(503), status(502), ok()}, 200, 3},
        {{status(408), ok()}, 200, 2},
        {{status(500)}, 500, 3},
        {{status(404)}, 404, 1},
        {{status(403)}, 403, 1},
    };
    scale(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.final_status);
        steps = c.script;
        count = 0;
        auto outcome = get();
        ASSERT_TRUE(outcome.result.has_value());
        EXPECT_EQ(outcome.result->status, c.final_status);
        EXPECT_EQ(count, c.requests);
        EXPECT_EQ(outcome.printed, "");
    }
}

TEST_F(Scripted, WaitsOneThenTwoSecondsBetweenTransientTries) {
    scale(0.1);
    steps = {status(503)};
    auto outcome = get();
    EXPECT_EQ(count, 3u);
    EXPECT_GE(outcome.took, milliseconds(290));  // (1 s + 2 s) at the time scale of 0.1
}

TEST_F(Scripted, ConnectionDroppedMidBodyIsRetried) {
    scale(0);
    server.http().Get("/drop", [this](const httplib::Request&, httplib::Response& res) {
        if (count++ == 0) {
            res.set_content_provider(100, "application/json",
                                     [](size_t, size_t, httplib::DataSink& sink) {
                                         sink.write("[1,2", 4);
                                         return false;  // closes the connection part-way
                                     });
            return;
        }
        res.set_content("[1,2,3]", "application/json");
    });
    auto outcome = get("/drop");
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().text;
    EXPECT_EQ(outcome.result->body, "[1,2,3]");
    EXPECT_EQ(count, 2u);
}

TEST_F(Scripted, StalledTransferFailsAsTransientAfterThreeTries) {
    scale(0);
    stall_s = 1;
    server.http().Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
        ++count;
        res.set_content_provider(100, "application/json",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0) {
                                         sink.write("[1,", 3);
                                         return true;
                                     }
                                     std::this_thread::sleep_for(milliseconds(2500));
                                     return false;
                                 });
    });
    auto outcome = get("/stall");
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().kind, ErrorKind::transient);
    EXPECT_NE(outcome.result.error().text.find("GET https://" + host + "/stall: "),
              std::string::npos)
        << outcome.result.error().text;
    EXPECT_EQ(count, 3u);
}

// Requests from several threads share what the answers say about the host's bucket: past the
// burst they are paced to its refill, none refused, none announced waiting longer than the
// bucket takes to fill.
TEST(SharedQuota, ConcurrentRequestsArePacedToTheBucket) {
    constexpr int kBurst = 8;
    constexpr double kRefillMs = 125;
    // A request arriving this much before its request's worth is taken: the jitter of loopback
    // connections on a busy machine.
    constexpr double kEarlyMs = 15;
    constexpr int kThreads = 6;
    constexpr int kPerThread = 3;
    LoopbackServer server;
    std::mutex mutex;
    double tokens = kBurst;
    Clock::time_point last = Clock::now();
    int too_many = 0;
    server.http().Get("/q", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        tokens = std::min<double>(
            kBurst,
            tokens + std::chrono::duration<double, std::milli>(now - last).count() / kRefillMs);
        last = now;
        const bool taken = tokens + kEarlyMs / kRefillMs >= 1;
        if (taken) {
            tokens = std::max(0.0, tokens - 1);
        }
        res.set_header("x-ratelimit-limit", std::to_string(kBurst));
        res.set_header("x-ratelimit-remaining", std::to_string(static_cast<int>(tokens)));
        res.set_header("x-ratelimit-reset",
                       std::to_string(static_cast<int>((kBurst - tokens) * kRefillMs / 1000)));
        if (!taken) {
            ++too_many;
            res.status = 429;
            res.set_content(kRateLimitBody2026, "application/json");
            return;
        }
        res.set_content("[]", "application/json");
    });
    const std::string host = retry_host();
    server.start(host);

    // Each of the probe's threads sends the requests in turn, with the program's retries; what
    // a thread announces is printed before the outcome of the request it waited for.
    std::vector<std::string> args = {"--retries", "--threads", std::to_string(kThreads)};
    for (int i = 0; i < kPerThread; ++i) {
        args.push_back("GET");
        args.push_back("https://" + host + "/q");
    }
    const auto outcomes =
        morvane_test::run_probe(args, {server.route(host)}, {"MORVANE_TEST_RETRY_SCALE=1"});
    ASSERT_EQ(outcomes.size(), size_t{kThreads * kPerThread});
    for (const auto& outcome : outcomes) {
        EXPECT_TRUE(outcome.error.empty()) << outcome.error;
        EXPECT_EQ(outcome.status, 200) << outcome.error;
        // The bucket is full again within a second: no wait is longer. (Until its figures bound
        // the refill more tightly, some waits may reach it.)
        std::istringstream lines(outcome.printed);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(line, "Rate limit reached, waiting 1 s...");
        }
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(too_many, 0);
    EXPECT_EQ(server.requests().size(), size_t{kThreads * kPerThread});
}

// A host's first request is one of priority 0 (the one the caller waits for now): a request sent
// for later that came first waits for it, so the host meets the requests in the order a caller
// without anything sent for later sends them.
TEST(SharedQuota, AHostsFirstRequestIsOneOfPriorityZero) {
    LoopbackServer server(LoopbackServer::Scheme::http);
    server.http().Get(R"(/\w+)", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("[]", "application/json");
    });
    server.start();
    Quotas quotas;
    const std::atomic<std::uint64_t> later{1};
    RetryPolicy for_later;
    for_later.quotas = &quotas;
    for_later.priority = &later;
    RetryPolicy for_now;
    for_now.quotas = &quotas;

    const auto get = [&](const std::string& path) {
        http::Request request;
        request.url = server.base() + path;
        return request;
    };
    http::Engine engine;
    http::Client later_client(engine, "morvane-test");
    std::optional<Result<http::Response>> later_result;
    std::thread sending(
        [&] { later_result = send_with_retries(later_client, get("/later"), for_later); });
    // Time for the request sent for later to reach the server, were it let go: it must not be.
    for (int i = 0; i < 30 && server.requests().empty(); ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    http::Client now_client(engine, "morvane-test");
    const auto now_result = send_with_retries(now_client, get("/now"), for_now);
    sending.join();
    ASSERT_TRUE(now_result) << now_result.error().text;
    ASSERT_TRUE(later_result.has_value());
    ASSERT_TRUE(*later_result) << later_result->error().text;
    std::vector<std::string> targets;
    for (const auto& request : server.requests()) {
        targets.push_back(request.target);
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"/now", "/later"}));
}

// A request waiting out a host's hold after a 429 stops as soon as its cancel flag is set and the
// engine told (as work ahead is stopped): nothing polls the flag, and the wait is not sat out.
TEST(SharedQuota, ACancelEndsTheWaitForAHeldHostAtOnce) {
    LoopbackServer server(LoopbackServer::Scheme::http);
    server.http().Get("/held", [](const httplib::Request&, httplib::Response& res) {
        res.status = 429;
        res.set_header("Retry-After", "3600");
        res.set_content("{}", "application/json");
    });
    server.start();
    Quotas quotas;
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool refused = false;
    RetryPolicy policy;
    policy.quotas = &quotas;
    policy.on_refused = [&](milliseconds) {
        const std::lock_guard lock(mutex);
        refused = true;
        changed.notify_all();
    };
    http::Engine engine;
    http::Client client(engine, "morvane-test");
    http::Request request;
    request.url = server.base() + "/held";
    request.cancel = &cancel;
    const auto started = Clock::now();
    std::optional<Result<http::Response>> result;
    std::thread sending([&] { result = send_with_retries(client, request, policy); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return refused; });
    }
    cancel = true;
    engine.recheck_cancels();
    sending.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_NE(result->error().text.find("cancelled"), std::string::npos) << result->error().text;
    EXPECT_EQ(server.requests().size(), 1u);
    // The hold asked is a minute (the longest wait): cancelled, it is not waited out.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
}

// A request that goes on after a refusal met by an earlier sender while its caller waited for
// it tells what is left of that wait; of a refusal that asked at least the shortest announced
// wait, no less than that, however long the refusal took to reach the caller.
TEST(SharedQuota, ARefusalMetAheadWhileAwaitedIsToldAsTheOneStepRunTellsIt) {
    LoopbackServer server(LoopbackServer::Scheme::http);
    server.http().Get("/q", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("[]", "application/json");
    });
    server.start();
    // What is left shrinks while the request is made ready: told is at most `most`, at least
    // `least`.
    struct Row {
        milliseconds asked;
        milliseconds left;
        bool awaited;
        std::optional<milliseconds> most;  // none: nothing is told
        milliseconds least{0};
    };
    const Row rows[] = {
        {milliseconds(1000), milliseconds(990), true, milliseconds(1000), milliseconds(1000)},
        {milliseconds(3000), milliseconds(2500), true, milliseconds(2500), milliseconds(2400)},
        {milliseconds(500), milliseconds(490), true, milliseconds(490), milliseconds(390)},
        // Not waited for then: only a hold still on is told, and the wait scale ended it.
        {milliseconds(1000), milliseconds(990), false, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.asked.count());
        Quotas quotas;
        Tries tries;
        tries.rate_limited = 1;
        tries.refusal_wait = row.asked;
        tries.refusal_ends = Clock::now() + row.left;
        tries.refused_while_awaited = row.awaited;
        std::vector<milliseconds> told;
        RetryPolicy policy;
        policy.quotas = &quotas;
        policy.tries = &tries;
        policy.wait_scale = 0;
        policy.shortest_announced_wait = milliseconds(1000);
        policy.on_refused = [&told](milliseconds wait) { told.push_back(wait); };
        http::Engine engine;
        http::Client client(engine, "morvane-test");
        http::Request request;
        request.url = server.base() + "/q";
        const auto result = send_with_retries(client, request, policy);
        ASSERT_TRUE(result) << result.error().text;
        ASSERT_EQ(told.size(), row.most ? 1u : 0u);
        if (row.most) {
            EXPECT_LE(told[0], *row.most);
            EXPECT_GE(told[0], row.least);
        }
    }
}

TEST(RateLimitWait, ReadsHeadersThenBody) {
    // "now" for an HTTP date when the answer carries no Date.
    const auto now = *http::parse_http_date("Wed, 21 Oct 2015 07:27:55 GMT");
    const std::string at = "Wed, 21 Oct 2015 07:28:00 GMT";
    struct Case {
        std::vector<http::Header> headers;
        std::string body;
        std::optional<milliseconds> wait;
    };
    const Case cases[] = {
        {{{"Retry-After", "7"}, {"x-ratelimit-reset", "3"}}, kRateLimitBody, milliseconds(7000)},
        // The body names the time until one more request is taken, x-ratelimit-reset the time
        // until the bucket is full: the body wins, in either wording.
        {{{"x-ratelimit-reset", "59"}}, kRateLimitBody, milliseconds(141)},
        {{{"x-ratelimit-reset", "59"}}, kRateLimitBody2026, milliseconds(16)},
        {{{"x-ratelimit-reset", "3"}}, "", milliseconds(3000)},
        // An HTTP date counts from the answer's Date, else from now; one passed is no wait, one
        // far off an hour at most.
        {{{"Retry-After", at}, {"Date", "Wed, 21 Oct 2015 07:27:57 GMT"}},
         kRateLimitBody,
         milliseconds(3000)},
        {{{"Retry-After", at}}, kRateLimitBody, milliseconds(5000)},
        {{{"Retry-After", at}, {"Date", "Wed, 21 Oct 2015 07:29:00 GMT"}}, "", milliseconds(0)},
        {{{"Retry-After", "Thu, 22 Oct 2015 07:28:00 GMT"}}, "", milliseconds(3600 * 1000)},
        {{{"Retry-After", "Sun, 06 Jan 1706 08:49:37 GMT"}}, "", milliseconds(0)},
        {{{"Retry-After", at}, {"Date", "Sun, 06 Jan 1706 08:49:37 GMT"}},
         "",
         milliseconds(3600 * 1000)},
        {{{"Retry-After", "soon"}, {"x-ratelimit-reset", "3"}}, "", milliseconds(3000)},
        {{}, kRateLimitBody, milliseconds(141)},
        {{}, "<html>slow down</html>", std::nullopt},
        {{{"x-ratelimit-reset", "soon"}}, "<html>slow down</html>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.empty() ? c.body : c.headers.front().value);
        http::Response answer;
        answer.headers = c.headers;
        answer.body = c.body;
        EXPECT_EQ(rate_limit_wait(answer, now), c.wait);
    }
}

// The catalogue's 429 bodies, in both wordings, name the time until one more request is taken.
TEST(RateLimitWait, ReadsTheCataloguesBodies) {
    for (const char* fixture :
         {"error-429-rate-limited.json", "error-429-rate-limited-2026.json"}) {
        SCOPED_TRACE(fixture);
        std::ifstream in(std::string(MORVANE_FIXTURES) + "/catalogue/" + fixture, std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        ASSERT_FALSE(body.str().empty());
        http::Response answer;
        answer.headers = {{"x-ratelimit-limit", "300"},
                          {"x-ratelimit-remaining", "0"},
                          {"x-ratelimit-reset", "59"}};
        answer.body = body.str();
        EXPECT_EQ(rate_limit_wait(answer), milliseconds(141));
    }
}

}  // namespace
}  // namespace morvane::platform
