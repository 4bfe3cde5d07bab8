// Work ahead against the one-step run: whatever order the answers arrive in, the program prints
// the same, leaves the same mods folder and ends with the same status.

#include "core/lookahead.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalogue.hpp"

namespace morvane {
namespace {

using morvane_test::Dep;
using morvane_test::FakeModrinth;
using morvane_test::file_content;
using morvane_test::list_dir;
using morvane_test::read_file;
using morvane_test::run_morvane;
using morvane_test::RunResult;
using morvane_test::TempDir;
using morvane_test::unstamped_lines;
using morvane_test::version_json;
using morvane_test::version_without_files_json;
using morvane_test::write_file;

// A catalogue with most of what a run meets: shared and mutual required dependencies, a cycle,
// optional and incompatible ones, a dependency without project id, names with spaces, unknown
// names, a version without files, a file the host names differently, older versions' files in
// the folder, a failing query, and names listed twice.
void fill(FakeModrinth& c) {
    c.project("lib", {version_json("Lib 2", "lib-2.jar"), version_json("Lib 1", "lib-1.jar")});
    c.project("core", {version_json("Core 5", "core-5.jar", {{"lib"}})});
    for (int i = 0; i < 12; ++i) {
        const std::string n = std::to_string(i);
        std::vector<Dep> deps;
        if (i % 2 == 0) {
            deps.push_back({"lib"});
        }
        if (i % 3 == 0) {
            deps.push_back({"core"});
        }
        if (i % 4 == 1) {
            deps.push_back({"m" + std::to_string((i + 5) % 12)});
        }
        if (i % 5 == 2) {
            deps.push_back({"gone", "optional"});
        }
        c.project("m" + n, {version_json("M" + n + " 2", "m" + n + "-2.jar", deps),
                            version_json("M" + n + " 1", "m" + n + "-1.jar")});
    }
    c.project("ping", {version_json("Ping 1", "ping-1.jar", {{"pong"}})});
    c.project("pong",
              {version_json("Pong 1", "pong-1.jar", {{"ping"}, {"", "required", "x.jar"}})});
    c.project("MyMod",
              {version_json("My Mod 3", "mymod-3.jar", {{"lib"}, {"bad", "incompatible"}})});
    c.project("empty", {version_without_files_json("Empty 1")});
    c.project("renamed", {version_json("Renamed 2", "renamed-2.jar"),
                          version_json("Renamed 1", "renamed-1.jar")});
    c.serve_as("renamed-2.jar", "renamed-1.jar");
    c.project_answer("broken", 503, "");
}

void lay_out(const std::filesystem::path& dir) {
    write_file(dir / "morvane_conf.json",
               R"({"client_type":"client","mod_lists":["a.json","b.json"]})");
    write_file(dir / "a.json",
               R"({"loader":"L","version":"V","client":["m0","m1","My Mod","nowhere","m2","m3",)"
               R"("ping","m4","empty","m5","renamed","m6"],"both":["m7","m8","broken","m9",)"
               R"("m0","m10","m11"]})");
    write_file(dir / "b.json", R"({"loader":"L","version":"V","client":["core","m3","pong"],)"
                               R"("both":["lib","m11","unknown thing"]})");
    write_file(dir / "mods" / "m1-1.jar", "older");
    write_file(dir / "mods" / "lib-1.jar", "older");
    write_file(dir / "mods" / "renamed-1.jar", "older");
    write_file(dir / "mods" / "m6-2.jar", file_content("m6-2.jar"));
}

// The folder's entries with their content.
std::map<std::string, std::string> folder(const std::filesystem::path& mods) {
    std::map<std::string, std::string> content;
    for (const auto& name : list_dir(mods)) {
        content[name] = read_file(mods / name);
    }
    return content;
}

struct Outcome {
    RunResult result;
    std::map<std::string, std::string> mods;
    std::set<std::string> requests;  // "<host> <method> <target>", each once
};

Outcome run_in(const std::function<void(FakeModrinth&)>& setup, bool one_step, unsigned seed) {
    FakeModrinth catalogue;
    setup(catalogue);
    if (!one_step) {
        catalogue.random_delays(seed, 12);
    }
    catalogue.start();
    TempDir dir;
    lay_out(dir.path());
    Outcome outcome;
    outcome.result = run_morvane(dir.path(), catalogue, false,
                                 {one_step ? "MORVANE_TEST_ONE_STEP=1" : "MORVANE_TEST_ONE_STEP="});
    outcome.mods = folder(dir.path() / "mods");
    for (const auto& request : catalogue.api.requests()) {
        outcome.requests.insert("api " + request.method + " " + request.target);
    }
    for (const auto& request : catalogue.cdn.requests()) {
        outcome.requests.insert("cdn " + request.method + " " + request.target);
    }
    return outcome;
}

void expect_same(const Outcome& one_step, const Outcome& ahead) {
    EXPECT_EQ(ahead.result.status, one_step.result.status);
    EXPECT_EQ(ahead.result.out, one_step.result.out);
    EXPECT_EQ(unstamped_lines(ahead.result.err), unstamped_lines(one_step.result.err));
    EXPECT_EQ(ahead.mods, one_step.mods);
    // Nothing is asked that the one-step run does not ask (a failed download aside, which
    // makes later work moot).
    if (one_step.result.status == 0) {
        for (const auto& request : ahead.requests) {
            EXPECT_EQ(one_step.requests.count(request), 1u) << request;
        }
    }
}

TEST(WorkAhead, SameResultsWhateverOrderTheAnswersArriveIn) {
    const Outcome one_step = run_in(fill, true, 0);
    ASSERT_EQ(one_step.result.status, 0) << one_step.result.err;
    // The run did what it is here to show: files installed and replaced, names skipped.
    EXPECT_EQ(one_step.mods.count("m1-1.jar"), 0u);
    EXPECT_EQ(one_step.mods.at("renamed-1.jar"), file_content("renamed-2.jar"));
    EXPECT_NE(one_step.result.out.find("No valid version found for x.jar. Skipping..."),
              std::string::npos);
    EXPECT_NE(one_step.result.err.find("warning: "), std::string::npos);
    for (unsigned seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        expect_same(one_step, run_in(fill, false, seed));
    }
}

TEST(WorkAhead, FollowsDependenciesNoDeeperThanTheInstallation) {
    auto chain = [](FakeModrinth& c) {
        for (int i = 0; i < 70; ++i) {
            const std::string n = std::to_string(i);
            c.project("d" + n,
                      {version_json("D" + n, "d" + n + ".jar", {{"d" + std::to_string(i + 1)}})});
        }
    };
    auto run_chain = [&](bool one_step) {
        FakeModrinth catalogue;
        chain(catalogue);
        catalogue.start();
        TempDir dir;
        morvane_test::write_one_list(dir.path(), "client", R"("client":["d0"])");
        auto result =
            run_morvane(dir.path(), catalogue, false,
                        {one_step ? "MORVANE_TEST_ONE_STEP=1" : "MORVANE_TEST_ONE_STEP="});
        return std::make_pair(result,
                              catalogue.api.requests().size() + catalogue.cdn.requests().size());
    };
    const auto [one_step, one_step_requests] = run_chain(true);
    const auto [ahead, ahead_requests] = run_chain(false);
    EXPECT_EQ(ahead.out, one_step.out);
    EXPECT_EQ(unstamped_lines(ahead.err), unstamped_lines(one_step.err));
    EXPECT_EQ(ahead_requests, one_step_requests);
}

TEST(WorkAhead, AFailedDownloadEndsTheRunWhereTheOneStepRunEnds) {
    auto failing = [](FakeModrinth& c) {
        fill(c);
        c.fail_file("m3-2.jar", 404);
    };
    const Outcome one_step = run_in(failing, true, 0);
    ASSERT_EQ(one_step.result.status, 1);
    EXPECT_EQ(unstamped_lines(one_step.result.err).back(), "server returned 404 Not Found");
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Outcome ahead = run_in(failing, false, seed);
        // Files fetched ahead for later names are not left behind, nor their temporary files.
        expect_same(one_step, ahead);
    }
}

}  // namespace
}  // namespace morvane
