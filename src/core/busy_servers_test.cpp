// Servers that are busy or broken in ways a catalogue behind a CDN can be: a limiter of the whole
// server, a quota stated on every answer, an answer longer than it says. Each case runs the
// program in one step and with work ahead against fresh loopback servers; what the user gets
// (the lines, the folder, the exit status) must not depend on the mode, nor on which requests
// the servers happened to refuse.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue.hpp"

namespace morvane {
namespace {

using morvane_test::FakeModrinth;
using morvane_test::RunResult;
using morvane_test::TempDir;
using morvane_test::version_json;

struct Outcome {
    RunResult result;
    std::vector<std::string> mods;
    std::vector<std::string> queries;     // the catalogue requests, in the order they arrived
    std::map<std::string, int> answered;  // per listed name: its version lists answered, 429s aside
    int most_at_once = 0;                 // catalogue requests being answered at once
};

struct Case {
    std::string name;
    int names = 0;  // listed names n1..nN, each a project with one version of its own file
    std::function<void(FakeModrinth&)> serve;
    // The time scale of the program's rate-limit waits (as announced, they are not scaled).
    double wait_scale = 0;
    std::string first;  // a name listed before them, if any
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
    return outcome;
}

// The lines without those of rate-limit waits.
std::string without_waits(const std::string& out) {
    static const std::regex wait_line("Rate limit reached, waiting [0-9]+ s\\.\\.\\.\n");
    return std::regex_replace(out, wait_line, "");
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
    const Case c{"every third request refused", 100, [](FakeModrinth& f) { f.refuse_every(3); },
                 0.02, ""};
    const Outcome one_step = run_case(c, true);
    ASSERT_EQ(one_step.result.status, 0) << one_step.result.err;
    // Which requests meet the limiter changes from run to run: work ahead runs three times.
    for (int ahead : {0, 1, 2, 3}) {
        SCOPED_TRACE(ahead > 0 ? "with work ahead, run " + std::to_string(ahead) : "in one step");
        const Outcome run = ahead > 0 ? run_case(c, false) : one_step;
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(without_waits(run.result.out), without_waits(one_step.result.out));
        EXPECT_EQ(run.mods, every_file(c.names));
        for (const auto& [name, count] : run.answered) {
            EXPECT_EQ(count, 1) << name;
        }
    }
}

// Every answer says that no request remains until a reset 2 s away: with work ahead as in one
// step, each query waits for the reset before it leaves, announced as the one-step run
// announces it, and the catalogue sees the same queries in the same order.
TEST(WorkAheadUnderLoad, AUsedUpQuotaIsWaitedForByEveryRequest) {
    // The waits are not shortened: a shortened wait ends before the quota's stated end, which
    // would hide a fault at the end itself.
    const Case c{"no request remains", 4, [](FakeModrinth& f) { f.state_quota(0, 2); }, 1, ""};
    const Outcome one_step = run_case(c, true);
    ASSERT_EQ(one_step.result.status, 0) << one_step.result.err;
    std::ostringstream expected;
    for (int n = 1; n <= c.names; ++n) {
        expected << "Searching for n" << n << " L V\n"
                 << (n > 1 ? "Rate limit reached, waiting 2 s...\n" : "") << "\nDownloading N" << n
                 << " ...\nFile saved as n" << n << ".jar\n";
    }
    ASSERT_NE(one_step.result.out.find(expected.str()), std::string::npos) << one_step.result.out;
    const Outcome ahead = run_case(c, false);
    EXPECT_EQ(ahead.result.status, 0);
    // A wait that ended while the installation was still busy with the name before (a slow
    // machine) is not announced: it held no one up. Every other line is the one-step run's.
    EXPECT_EQ(without_waits(ahead.result.out), without_waits(one_step.result.out));
    const auto waits = [](const std::string& out) {
        return out.size() - without_waits(out).size();
    };
    EXPECT_GT(waits(ahead.result.out), 0u) << ahead.result.out;
    EXPECT_LE(waits(ahead.result.out), waits(one_step.result.out));
    EXPECT_EQ(ahead.result.err, one_step.result.err);
    // The queries left one at a time, in the one-step run's order.
    EXPECT_EQ(ahead.queries, one_step.queries);
    EXPECT_EQ(ahead.most_at_once, 1);
    EXPECT_EQ(ahead.mods, every_file(c.names));
}

// Every answer says that 3 requests remain: never more than 3 are in flight.
TEST(WorkAheadUnderLoad, AStatedQuotaBoundsTheRequestsInFlight) {
    const Case c{"3 requests remain", 30,
                 [](FakeModrinth& f) {
                     f.state_quota(3, 60);
                     f.random_delays(7, 20);
                 },
                 0, ""};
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

// The first name's answer is 10 bytes longer than its Content-Length says, its fallback's too:
// the name is skipped, and the bytes left over never reach another request's answer.
TEST(WorkAheadUnderLoad, AnAnswerLongerThanItSaysSpoilsNoOtherAnswer) {
    const Case c{"an overlong answer", 30,
                 [](FakeModrinth& f) {
                     f.project("gz1", {version_json("GZ1", "gz1.jar")});
                     f.overlong_answer("gz1", 10);
                 },
                 0, "gz1"};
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

}  // namespace
}  // namespace morvane
