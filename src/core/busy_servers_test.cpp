// Servers that are busy or broken in ways a catalogue behind a CDN can be: a limiter of the whole
// server, a quota stated on every answer, an answer longer than it says. Each case runs the
// program in one step and with work ahead against fresh loopback servers; what the user gets
// (the lines, the folder, the exit status) must not depend on the mode, nor on which requests
// the servers happened to refuse.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue.hpp"
#include "platform/http/limiter.hpp"

namespace morvane {
namespace {

using morvane_test::FakeModrinth;
using morvane_test::Refusals;
using morvane_test::RunResult;
using morvane_test::TempDir;
using morvane_test::unstamped_lines;
using morvane_test::version_json;
using morvane_test::wait_lines;
using morvane_test::without_wait_lines;

struct Outcome {
    RunResult result;
    std::vector<std::string> mods;
    std::vector<std::string> queries;     // the catalogue requests, in the order they arrived
    std::map<std::string, int> answered;  // per listed name: its version lists answered, 429s aside
    int most_at_once = 0;                 // catalogue requests being answered at once
    int inside_holds = 0;                 // queries that arrived while a refusal's wait held them
    std::vector<FakeModrinth::Arrival> arrivals;  // of the catalogue queries
};

struct Case {
    std::string name;
    int names = 0;  // listed names n1..nN, each a project with one version of its own file
    std::function<void(FakeModrinth&)> serve;
    // The time scale of the program's rate-limit waits (as announced, they are not scaled).
    double wait_scale = 0;
    std::string first = {};  // a name listed before them, if any
};

std::string listed(int n) {
    return "n" + std::to_string(n);
}

Outcome run_case(const Case& c, bool one_step) {
    FakeModrinth catalogue;
    for (int n = 1; n <= c.names; ++n) {
        catalogue.project(listed(n), {version_json("N" + std::to_string(n), listed(n) + ".jar")});
    }
    c.serve(catalogue);
    catalogue.start();
    TempDir dir;
    std::string names = R"("client":[)";
    if (!c.first.empty()) {
        names += "\"" + c.first + "\",";
    }
    for (int n = 1; n <= c.names; ++n) {
        names += (n > 1 ? ",\"" : "\"") + listed(n) + "\"";
    }
    morvane_test::write_one_list(dir.path(), "client", names + "]");
    std::ostringstream scale;
    scale << c.wait_scale;
    Outcome outcome;
    outcome.result =
        morvane_test::run_morvane(dir.path(), catalogue, false,
                                  {one_step ? "MORVANE_TEST_ONE_STEP=1" : "MORVANE_TEST_ONE_STEP=",
                                   "MORVANE_TEST_RETRY_SCALE=" + scale.str()});
    outcome.mods = morvane_test::list_dir(dir.path() / "mods");
    for (const auto& request : catalogue.api.requests()) {
        outcome.queries.push_back(request.target);
    }
    for (int n = 1; n <= c.names; ++n) {
        outcome.answered[listed(n)] = catalogue.answered(listed(n));
    }
    outcome.most_at_once = catalogue.most_queries_at_once();
    outcome.inside_holds = catalogue.inside_holds();
    outcome.arrivals = catalogue.arrivals();
    return outcome;
}

std::vector<std::string> every_file(int names) {
    std::vector<std::string> files;
    for (int n = 1; n <= names; ++n) {
        files.push_back(listed(n) + ".jar");
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A limiter of the whole server refuses every third request that reaches it, whichever it is:
// which of them it refuses depends on how many are sent at once, but each name is still
// searched once (its fallback never asked), installed, and no request is given up on.
TEST(WorkAheadUnderLoad, AServerWideLimiterChangesNoResult) {
    const Case c{.name = "every third request refused",
                 .names = 100,
                 .serve = [](FakeModrinth& f) { f.refuse_every(3); },
                 .wait_scale = 0.02};
    const Outcome one_step = run_case(c, true);
    ASSERT_EQ(one_step.result.status, 0) << one_step.result.err;
    // Which requests meet the limiter changes from run to run: work ahead runs three times.
    for (int ahead : {0, 1, 2, 3}) {
        SCOPED_TRACE(ahead > 0 ? "with work ahead, run " + std::to_string(ahead) : "in one step");
        const Outcome run = ahead > 0 ? run_case(c, false) : one_step;
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(without_wait_lines(run.result.out), without_wait_lines(one_step.result.out));
        EXPECT_EQ(run.mods, every_file(c.names));
        for (const auto& [name, count] : run.answered) {
            EXPECT_EQ(count, 1) << name;
        }
    }
}

// Every answer says that none of 1 request remains and that the bucket is full within a second
// (rounded down: within 2 s): with work ahead as in one step, each query waits for its
// request's worth before it leaves, announced as the one-step run announces it, and the
// catalogue sees the same queries in the same order.
TEST(WorkAheadUnderLoad, AUsedUpQuotaIsWaitedForByEveryRequest) {
    // The waits are not shortened: a shortened wait ends before the quota's stated end, which
    // would hide a fault at the end itself.
    const Case c{.name = "no request remains",
                 .names = 4,
                 .serve = [](FakeModrinth& f) { f.state_quota(0, 1, 1); },
                 .wait_scale = 1};
    const Outcome one_step = run_case(c, true);
    ASSERT_EQ(one_step.result.status, 0) << one_step.result.err;
    std::ostringstream expected;
    for (int n = 1; n <= c.names; ++n) {
        expected << "Searching for n" << n << " l V\n"
                 << (n > 1 ? "Rate limit reached, waiting 2 s...\n" : "") << "\nDownloading N" << n
                 << " ...\nFile saved as n" << n << ".jar\n";
    }
    ASSERT_NE(one_step.result.out.find(expected.str()), std::string::npos) << one_step.result.out;
    const Outcome ahead = run_case(c, false);
    EXPECT_EQ(ahead.result.status, 0);
    // A wait that ended while the installation was still busy with the name before (a slow
    // machine) is not announced: it held no one up. Every other line is the one-step run's.
    EXPECT_EQ(without_wait_lines(ahead.result.out), without_wait_lines(one_step.result.out));
    EXPECT_GT(wait_lines(ahead.result.out), 0u) << ahead.result.out;
    EXPECT_LE(wait_lines(ahead.result.out), wait_lines(one_step.result.out));
    EXPECT_EQ(ahead.result.err, one_step.result.err);
    // The queries left one at a time, in the one-step run's order.
    EXPECT_EQ(ahead.queries, one_step.queries);
    EXPECT_EQ(ahead.most_at_once, 1);
    EXPECT_EQ(ahead.mods, every_file(c.names));
}

// Every answer says that 3 requests remain: never more than 3 are in flight.
TEST(WorkAheadUnderLoad, AStatedQuotaBoundsTheRequestsInFlight) {
    const Case c{
        .name = "3 requests remain",
        .names = 30,
        .serve =
            [](FakeModrinth& f) {
                f.state_quota(3, 60);
                f.random_delays(7, 20);
            },
    };
    const Outcome one_step = run_case(c, true);
    ASSERT_EQ(one_step.result.status, 0) << one_step.result.err;
    const Outcome ahead = run_case(c, false);
    EXPECT_EQ(ahead.result.status, 0);
    EXPECT_EQ(ahead.result.out, one_step.result.out);
    EXPECT_EQ(ahead.mods, every_file(c.names));
    EXPECT_LE(ahead.most_at_once, 3);
    EXPECT_GE(ahead.most_at_once, 2);  // work ahead did go on within the quota
    auto sorted = [](std::vector<std::string> queries) {
        std::sort(queries.begin(), queries.end());
        return queries;
    };
    EXPECT_EQ(sorted(ahead.queries), sorted(one_step.queries));
}

// A catalogue that limits its queries with a bucket, as the live one does (20 at once, then one
// every 100 ms), and twice as many names: past the burst the run is paced to the refill, in both
// modes. No query is refused, no wait is announced (each is 100 ms), and no query waited for the
// bucket to be full again (2 s) because none remained. The waits are not shortened.
TEST(WorkAheadUnderLoad, PastTheBurstQueriesArePacedToTheRefill) {
    constexpr int kBurst = 20;
    constexpr int kRefillMs = 100;
    const Case c{.name = "a bucket of 20, one more every 100 ms",
                 .names = 2 * kBurst,
                 // A query due within 30 ms is taken: loopback jitter on a busy machine.
                 .serve = [](FakeModrinth& f) { f.bucket(kBurst, kRefillMs, 30); },
                 .wait_scale = 1};
    const Outcome one_step = run_case(c, true);
    ASSERT_EQ(one_step.result.status, 0) << one_step.result.err;
    for (bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "with work ahead" : "in one step");
        const Outcome run = ahead ? run_case(c, false) : one_step;
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.out, one_step.result.out);
        EXPECT_EQ(wait_lines(run.result.out), 0u) << run.result.out;
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(run.mods, every_file(c.names));
        ASSERT_EQ(run.arrivals.size(),
                  static_cast<size_t>(c.names));  // none refused, none sent again
        for (const auto& arrival : run.arrivals) {
            EXPECT_EQ(arrival.status, 200);
        }
        // Past the burst, no gap near a whole refill of the bucket.
        for (size_t i = kBurst + 1; i < run.arrivals.size(); ++i) {
            EXPECT_LT(run.arrivals[i].at - run.arrivals[i - 1].at, std::chrono::milliseconds(1500))
                << "query " << i;
        }
    }
}

// A catalogue that is down (every query answered 503) costs the run the tries of a few requests,
// not of every name: once the queries of kDownAfter names have failed after all their tries with
// nothing usable in between, the others fail at once, unsent (no probe comes within so short a
// run). What the user gets is the same in both modes, and as before: each name skipped, the
// failures counted per host, and the names listed as not checked. A catalogue that fails each
// query once, and one project always failing among answered ones, cost nothing beyond that.
TEST(WorkAheadUnderLoad, ACatalogueThatIsDownCostsAFewRequestsTries) {
    constexpr int kNames = 40;
    struct World {
        Case c;
        size_t most_sent_one_step;  // catalogue queries the server saw, at most
        size_t most_sent_ahead;
        int installed;
    };
    constexpr size_t kTries = 3;
    // Before the host is down: in one step, the query and the fallback of kDownAfter - 1 names
    // and the query of the last; with work ahead, at most the requests in flight besides.
    constexpr size_t kBeforeDown = (platform::kDownAfter - 1) * 2 * kTries + kTries;
    const World worlds[] = {
        {.c = {.name = "every query answered 503",
               .names = kNames,
               .serve = [](FakeModrinth& f) { f.fail_queries(503); }},
         .most_sent_one_step = kBeforeDown,
         .most_sent_ahead = kBeforeDown + (platform::kMostInFlight + 1) * kTries,
         .installed = 0},
        // A request waiting before its next try keeps its place among those ahead: the others
        // do not go meanwhile.
        {.c = {.name = "every query answered 503, with waits between tries",
               .names = kNames,
               .serve = [](FakeModrinth& f) { f.fail_queries(503); },
               .wait_scale = 0.1},
         .most_sent_one_step = kBeforeDown,
         .most_sent_ahead = kBeforeDown + (platform::kMostInFlight + 1) * kTries,
         .installed = 0},
        {.c = {.name = "each query answered 503 once",
               .names = kNames,
               .serve = [](FakeModrinth& f) { f.fail_queries(503, true); }},
         .most_sent_one_step = 2 * kNames,
         .most_sent_ahead = 2 * kNames,
         .installed = kNames},
        {.c = {.name = "one project's queries always answered 503",
               .names = kNames,
               .serve = [](FakeModrinth& f) { f.project_answer("n2", 503, "<html></html>"); }},
         .most_sent_one_step = kNames - 1 + 2 * kTries,
         .most_sent_ahead = kNames - 1 + 2 * kTries,
         .installed = kNames - 1},
    };
    for (const auto& world : worlds) {
        SCOPED_TRACE(world.c.name);
        const Outcome one_step = run_case(world.c, true);
        const Outcome ahead = run_case(world.c, false);
        for (const auto* run : {&one_step, &ahead}) {
            SCOPED_TRACE(run == &ahead ? "with work ahead" : "in one step");
            EXPECT_EQ(run->result.status, 0);
            EXPECT_EQ(run->result.out, one_step.result.out);
            EXPECT_EQ(unstamped_lines(run->result.err), unstamped_lines(one_step.result.err));
            EXPECT_EQ(run->mods.size(), size_t(world.installed));
            EXPECT_LE(run->arrivals.size(),
                      run == &ahead ? world.most_sent_ahead : world.most_sent_one_step);
        }
        if (world.installed == 0) {
            const auto err = unstamped_lines(one_step.result.err);
            ASSERT_EQ(err.size(), 3u) << one_step.result.err;
            EXPECT_EQ(err[1], "warning: api.modrinth.com: " + std::to_string(2 * kNames - 1) +
                                  " more requests failed: server returned 503 Service Unavailable");
            EXPECT_EQ(err[2].rfind("warning: not checked (the catalogue could not be asked): n1, "
                                   "n2, ",
                                   0),
                      0u)
                << err[2];
        }
    }
}

// The first name's answer is 10 bytes longer than its Content-Length says, its fallback's too:
// the name is skipped, and the bytes left over never reach another request's answer.
TEST(WorkAheadUnderLoad, AnAnswerLongerThanItSaysSpoilsNoOtherAnswer) {
    const Case c{.name = "an overlong answer",
                 .names = 30,
                 .serve =
                     [](FakeModrinth& f) {
                         f.project("gz1", {version_json("GZ1", "gz1.jar")});
                         f.overlong_answer("gz1", 10);
                     },
                 .first = "gz1"};
    for (bool one_step : {true, false}) {
        SCOPED_TRACE(one_step ? "in one step" : "with work ahead");
        const Outcome run = run_case(c, one_step);
        EXPECT_EQ(run.result.status, 0);
        EXPECT_NE(run.result.out.find("No valid version found for gz1. Skipping..."),
                  std::string::npos)
            << run.result.out;
        EXPECT_EQ(run.result.out.find("No valid version found for n"), std::string::npos)
            << run.result.out;
        EXPECT_EQ(run.result.err.find("HTTP/0.9"), std::string::npos) << run.result.err;
        EXPECT_EQ(run.mods, every_file(c.names));
    }
}

// How often the catalogue was asked for a listed name's versions, 429 answers included.
int queries_of(const Outcome& outcome, const std::string& name) {
    const std::string path = "/v2/project/" + name + "/version?";
    return static_cast<int>(
        std::count_if(outcome.queries.begin(), outcome.queries.end(),
                      [&path](const std::string& target) { return target.rfind(path, 0) == 0; }));
}

// Queries refused with 429, in one step and with work ahead: a request done ahead that is refused
// is not tried again ahead, so none is sent more often than in one step, and one given up after
// its last try is given up (its warning, its fallback search) as in one step; no query reaches
// the server while a refusal's wait holds it, the last try's refusal included; and the user sees
// the one-step run's lines, with as many wait lines or fewer.
TEST(WorkAheadUnderLoad, RefusedQueriesAreTriedAsOftenAsInOneStep) {
    struct World {
        Case c;
        // Queries sent per listed name (in both modes); names left out are sent once. Empty: the
        // world refuses whichever query comes, so that only the answered ones are fixed.
        std::map<std::string, int> sent;
        std::string one_step_shows = {};  // a piece of the one-step run's output, if any
    };
    const auto refusing = [](Refusals r) { return [r](FakeModrinth& f) { f.refuse(r); }; };
    const World worlds[] = {
        // 5 tries, given up; the fallback repeats the query, 5 tries more: 10 in all.
        {.c = {.name = "refused at every try",
               .names = 1,
               .serve =
                   refusing({.slug = "n1", .first = -1, .retry_after = "1", .hold_scale = 0.25}),
               .wait_scale = 0.25},
         .sent = {{"n1", 10}},
         .one_step_shows = "Searching for n1 l V\nRate limit reached, waiting 1 s...\n"},
        {.c = {.name = "refused 5 and 7 times, then answered",
               .names = 10,
               .serve =
                   [](FakeModrinth& f) {
                       f.refuse({.slug = "n3", .first = 5, .retry_after = "1"});
                       f.refuse({.slug = "n7", .first = 7, .retry_after = "1"});
                   },
               .wait_scale = 0.05},
         .sent = {{"n3", 6}, {"n7", 8}}},
        // Any query while the hold is on would be refused too (counted in inside_holds). Where
        // other queries are in flight when a refusal is sent, they may arrive within its wait:
        // the worlds of several names refused at once count no such penalty.
        {.c = {.name = "the host's only request refused",
               .names = 6,
               .serve =
                   refusing({.slug = "n1", .first = 1, .retry_after = "2", .hold_scale = 0.25}),
               .wait_scale = 0.25},
         .sent = {{"n1", 2}},
         .one_step_shows = "Searching for n1 l V\nRate limit reached, waiting 2 s...\n"},
        {.c = {.name = "every second query refused for 1.5 s",
               .names = 20,
               .serve = refusing({.slug = "", .every = 2, .for_ms = 1500, .retry_after = "1"}),
               .wait_scale = 0.1},
         .sent = {}},
        {.c = {.name = "Retry-After as an HTTP date",
               .names = 2,
               .serve = refusing({.slug = "n1", .first = 1, .retry_after = "date+3"})},
         .sent = {{"n1", 2}},
         .one_step_shows = "Searching for n1 l V\nRate limit reached, waiting 3 s...\n"},
    };
    for (const auto& world : worlds) {
        SCOPED_TRACE(world.c.name);
        const Outcome one_step = run_case(world.c, true);
        ASSERT_EQ(one_step.result.status, 0) << one_step.result.err;
        EXPECT_NE(one_step.result.out.find(world.one_step_shows), std::string::npos)
            << one_step.result.out;
        const Outcome ahead = run_case(world.c, false);
        EXPECT_EQ(ahead.result.status, 0);
        EXPECT_EQ(without_wait_lines(ahead.result.out), without_wait_lines(one_step.result.out));
        EXPECT_LE(wait_lines(ahead.result.out), wait_lines(one_step.result.out))
            << ahead.result.out;
        EXPECT_EQ(unstamped_lines(ahead.result.err), unstamped_lines(one_step.result.err));
        EXPECT_EQ(ahead.mods, one_step.mods);
        for (const auto* run : {&one_step, &ahead}) {
            EXPECT_EQ(run->inside_holds, 0) << (run == &ahead ? "with work ahead" : "in one step");
            for (int n = 1; n <= world.c.names; ++n) {
                const auto expected = world.sent.find(listed(n));
                if (!world.sent.empty()) {
                    EXPECT_EQ(queries_of(*run, listed(n)),
                              expected != world.sent.end() ? expected->second : 1)
                        << listed(n) << (run == &ahead ? " with work ahead" : " in one step");
                } else {
                    EXPECT_EQ(run->answered.at(listed(n)), 1) << listed(n);
                }
            }
        }
    }
}

}  // namespace
}  // namespace morvane
