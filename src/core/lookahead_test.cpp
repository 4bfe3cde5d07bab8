// Work ahead against the one-step run: whatever order the answers arrive in, the program prints
// the same, leaves the same mods folder and ends with the same status.

#include "core/lookahead.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalogue.hpp"
#include "holds.hpp"
#include "platform/hashing.hpp"

namespace morvane {
namespace {

using morvane_test::Dep;
using morvane_test::FakeModrinth;
using morvane_test::file_content;
using morvane_test::file_url;
using morvane_test::FileAnswers;
using morvane_test::folder_content;
using morvane_test::Holds;
using morvane_test::list_dir;
using morvane_test::read_file;
using morvane_test::requests_for;
using morvane_test::run_morvane;
using morvane_test::run_program;
using morvane_test::RunResult;
using morvane_test::TempDir;
using morvane_test::unstamped_lines;
using morvane_test::version_at_json;
using morvane_test::version_json;
using morvane_test::version_without_files_json;
using morvane_test::wait_lines;
using morvane_test::without_wait_lines;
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
               R"({"loader":"l","version":"V","client":["m0","m1","My Mod","nowhere","m2","m3",)"
               R"("ping","m4","empty","m5","renamed","m6"],"both":["m7","m8","broken","m9",)"
               R"("m0","m10","m11"]})");
    write_file(dir / "b.json", R"({"loader":"l","version":"V","client":["core","m3","pong"],)"
                               R"("both":["lib","m11","unknown thing"]})");
    write_file(dir / "mods" / "m1-1.jar", "older");
    write_file(dir / "mods" / "lib-1.jar", "older");
    write_file(dir / "mods" / "renamed-1.jar", "older");
    write_file(dir / "mods" / "m6-2.jar", file_content("m6-2.jar"));
}

struct Outcome {
    RunResult result;
    std::map<std::string, std::string> mods;
    std::set<std::string> requests;      // "<host> <method> <target>", each once
    std::map<std::string, size_t> sent;  // how often each of them was received
    // From the program's last line on standard output to its end: "Done.", or the line before a
    // failure, whose fatal line comes only once work ahead has stopped.
    std::chrono::steady_clock::duration ended_after_output{};
    std::chrono::steady_clock::time_point ended{};
};

void record_requests(const FakeModrinth& catalogue, Outcome& outcome) {
    for (const auto& [host, server] :
         {std::pair{"api ", &catalogue.api}, {"cdn ", &catalogue.cdn}}) {
        for (const auto& request : server->requests()) {
            const std::string seen = host + request.method + " " + request.target;
            outcome.requests.insert(seen);
            ++outcome.sent[seen];
        }
    }
}

// How often the catalogue received a query of a project's versions.
size_t queries_sent(const Outcome& outcome, const std::string& slug) {
    size_t count = 0;
    for (const auto& [request, times] : outcome.sent) {
        if (request.rfind("api GET /v2/project/" + slug + "/version?", 0) == 0) {
            count += times;
        }
    }
    return count;
}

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
    outcome.mods = folder_content(dir.path() / "mods");
    record_requests(catalogue, outcome);
    return outcome;
}

// How the two runs' standard output compare.
enum class WaitLines {
    same,         // to the letter
    may_be_fewer  // with work ahead a wait may have ended before the installation came to it
};

void expect_same(const Outcome& one_step, const Outcome& ahead,
                 WaitLines wait_lines_ahead = WaitLines::same) {
    EXPECT_EQ(ahead.result.status, one_step.result.status);
    if (wait_lines_ahead == WaitLines::same) {
        EXPECT_EQ(ahead.result.out, one_step.result.out);
    } else {
        EXPECT_EQ(without_wait_lines(ahead.result.out), without_wait_lines(one_step.result.out));
        EXPECT_LE(wait_lines(ahead.result.out), wait_lines(one_step.result.out))
            << ahead.result.out;
    }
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

// One run of a case: its working folder, whether it does without work ahead, and the holds its
// answers wait on. A hold that orders answers by what work ahead sends is for the run with work
// ahead only: the one-step run sends one request at a time and would wait on it in vain.
struct CaseRun {
    std::filesystem::path dir;
    bool one_step;
    Holds& holds;
};

// A run of one list, "l.json" with the client names given, in both modes.
struct Case {
    std::function<void(FakeModrinth&, const CaseRun&)> setup;
    std::string names;  // JSON array
    std::function<void(const std::filesystem::path& dir)> lay_out = nullptr;
    // The list begins with "lead" (see `lead`), for a case that holds its first name's answer
    // until work ahead has done something.
    bool lead = false;
};

// How often the catalogue was asked for a project's versions.
size_t queries_of(const FakeModrinth& f, const std::string& slug) {
    return requests_for(f.api, "/v2/project/" + slug + "/version");
}

// Work ahead sends one request to a host at a time until an answer comes back, and the
// installation follows what is answered ahead while it waits for an answer sent ahead, not while
// it sends one itself. So a case whose first name waits on work ahead has "lead" listed before
// it: "lead" is answered at once, and its file is held until the query of the name after it has
// reached the catalogue, sent ahead while the installation was still at "lead". When the
// installation comes to that name, it waits for that query.
void lead(FakeModrinth& f, const CaseRun& run, const std::string& next) {
    f.project("lead", {version_json("Lead 1", "lead.jar")});
    if (run.one_step) {
        return;
    }
    f.before_answer("lead.jar", [&f, &holds = run.holds, next] {
        holds.until([&f, &next] { return queries_of(f, next) > 0; });
    });
}

// Sets up the catalogue and lays out the working folder for a case.
void prepare(const Case& c, FakeModrinth& catalogue, const CaseRun& run) {
    const std::filesystem::path& dir = run.dir;
    c.setup(catalogue, run);
    std::string names = c.names;
    if (c.lead) {
        // The name after it: the first of the list, as "[\"name\",...".
        lead(catalogue, run, names.substr(2, names.find('"', 2) - 2));
        names = R"(["lead",)" + names.substr(1);
    }
    catalogue.start();
    write_file(dir / "morvane_conf.json", R"({"client_type":"client","mod_lists":["l.json"]})");
    write_file(dir / "l.json", R"({"loader":"l","version":"V","client":)" + names + "}");
    if (c.lay_out) {
        c.lay_out(dir);
    }
}

// The run is over: every answer still held goes. A hold that waited for what never came fails
// the test.
void end_holds(Holds& holds) {
    holds.over();
    EXPECT_EQ(holds.ran_out(), 0) << "an answer was held " << Holds::kLongest.count()
                                  << " s for what never came";
}

Outcome run_case(const Case& c, bool one_step) {
    Holds holds;
    FakeModrinth catalogue;
    TempDir dir;
    prepare(c, catalogue, {dir.path(), one_step, holds});
    Outcome outcome;
    auto env = catalogue.env();
    env.push_back(one_step ? "MORVANE_TEST_ONE_STEP=1" : "MORVANE_TEST_ONE_STEP=");
    const auto run =
        morvane_test::run_program_watched(dir.path(), MORVANE_SEAMED_BINARY, {}, env,
                                          [&holds](std::string_view text) { holds.output(text); });
    end_holds(holds);
    outcome.result = run.result;
    outcome.ended_after_output = run.ended - run.last_output;
    outcome.ended = run.ended;
    outcome.mods = folder_content(dir.path() / "mods");
    // Only counted: these cases hold answers so that work ahead makes guesses the one-step run
    // never reaches.
    Outcome seen;
    record_requests(catalogue, seen);
    outcome.sent = std::move(seen.sent);
    return outcome;
}

bool is_temporary_file(const std::string& name) {
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
}

bool has_temporary_file(const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), is_temporary_file);
}

size_t temporary_files(const std::filesystem::path& folder) {
    const auto names = list_dir(folder);
    return static_cast<size_t>(std::count_if(names.begin(), names.end(), is_temporary_file));
}

// The files work ahead holds at most, received or being received, before the installation
// takes them.
constexpr size_t kFilesAhead = 16;

// How many of the files named `prefix` + 0.. `count` - 1 + ".jar" the file host was asked for.
size_t files_asked(const FakeModrinth& f, const std::string& prefix, int count) {
    size_t asked = 0;
    for (int i = 0; i < count; ++i) {
        asked += requests_for(f.cdn, "/data/" + prefix + std::to_string(i) + ".jar") > 0;
    }
    return asked;
}

TEST(WorkAhead, AFileReceivedAheadServesOnlyItsOwnExpectations) {
    // Two projects name one address; one states the file's checksum, the other a wrong one.
    const std::string url = "https://cdn.modrinth.com/data/shared/one.jar";
    const std::string content = file_content("one.jar");
    platform::hashing::Hasher hasher(platform::hashing::Algorithm::sha1);
    hasher.update(content);
    const std::string right = hasher.hex_digest();
    const std::string wrong(40, '0');
    for (const char* names : {R"(["q","p"])", R"(["p","q"])"}) {
        SCOPED_TRACE(names);
        const Case c{
            .setup =
                [&](FakeModrinth& f, const CaseRun& run) {
                    f.project("p", {version_at_json("P 1", "p.jar", url, content.size(), right)});
                    f.project("q", {version_at_json("Q 1", "q.jar", url, content.size(), wrong)});
                    if (!run.one_step) {
                        // The right expectation's file is asked for ahead first: "q" is answered
                        // once the file host has seen it.
                        f.before_answer("q", [&f, &holds = run.holds] {
                            holds.until(
                                [&f] { return requests_for(f.cdn, "/data/shared/one.jar") > 0; });
                        });
                    }
                },
            .names = names,
            .lead = true};
        const Outcome one_step = run_case(c, true);
        ASSERT_EQ(one_step.result.status, 1);
        EXPECT_NE(unstamped_lines(one_step.result.err).back().find("expected sha1 " + wrong),
                  std::string::npos);
        expect_same(one_step, run_case(c, false));
    }
}

TEST(WorkAhead, WrongGuessesGoWhenTheInstallationPassesThem) {
    // "y" names a file that "x" will already have saved: what was received ahead for it is not
    // taken. While the installation waits for "z", nothing received ahead is left in the folder.
    std::mutex mutex;
    std::vector<std::string> seen;
    const Case c{
        .setup =
            [&](FakeModrinth& f, const CaseRun& run) {
                f.project("x", {version_json("X 1", "x.jar")});
                f.project("y", {version_at_json("Y 1", "x.jar", file_url("y.jar"),
                                                file_content("y.jar").size(), "")});
                f.project("z", {version_json("Z 1", "z.jar")});
                if (run.one_step) {
                    return;
                }
                // "x" is answered once "y"'s file is being received ahead, into a temporary
                // file named after its address: "x.jar" was not in the folder when it was
                // guessed.
                f.before_answer("x", [&holds = run.holds, mods = run.dir / "mods"] {
                    holds.until([&mods] {
                        const auto names = list_dir(mods);
                        return std::any_of(names.begin(), names.end(), [](const auto& name) {
                            return name.rfind(".y.jar.", 0) == 0 && is_temporary_file(name);
                        });
                    });
                });
                // The installation has passed "y" once it looks for "z"; what was received
                // for "y" goes then, its transfer ended or stopped.
                f.before_answer("z", [&, &holds = run.holds, mods = run.dir / "mods"] {
                    holds.until_printed("Searching for z l V\n");
                    holds.until([&mods] { return !has_temporary_file(list_dir(mods)); });
                    std::lock_guard lock(mutex);
                    seen = list_dir(mods);
                });
            },
        .names = R"(["x","y","z"])",
        .lead = true};
    const Outcome one_step = run_case(c, true);
    ASSERT_EQ(one_step.result.status, 0) << one_step.result.err;
    const Outcome ahead = run_case(c, false);
    expect_same(one_step, ahead);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"lead.jar", "x.jar"}));
}

TEST(WorkAhead, WrongGuessesGiveTheirRoomBack) {
    // More wrong guesses than files may be held ahead: once the installation has passed them, a
    // later name's file is still received ahead, while the installation waits for "slow".
    std::atomic<bool> received_ahead{false};
    std::string names = R"(["x",)";
    for (int i = 0; i < 20; ++i) {
        names += "\"w" + std::to_string(i) + "\",";
    }
    names += R"("slow","last"])";
    const Case c{
        .setup =
            [&](FakeModrinth& f, const CaseRun& run) {
                f.project("x", {version_json("X 1", "x.jar")});
                for (int i = 0; i < 20; ++i) {
                    const std::string w = "w" + std::to_string(i);
                    f.project(w, {version_at_json(w, "x.jar", file_url(w + ".jar"),
                                                  file_content(w + ".jar").size(), "")});
                }
                f.project("slow", {version_json("Slow 1", "slow.jar")});
                f.project("last", {version_json("Last 1", "last.jar")});
                if (run.one_step) {
                    return;
                }
                // Wrong guesses take all the room before "x" is answered, and before
                // "last"'s answer could take some of it.
                const auto room_taken = [&f] { return files_asked(f, "w", 20) >= kFilesAhead; };
                for (const char* held : {"x", "last"}) {
                    f.before_answer(held,
                                    [&holds = run.holds, room_taken] { holds.until(room_taken); });
                }
                // "slow" is answered once "last"'s file has been asked for.
                f.before_answer("slow", [&, &holds = run.holds] {
                    received_ahead =
                        holds.until([&f] { return requests_for(f.cdn, "/data/last.jar") > 0; });
                });
            },
        .names = names,
        .lead = true};
    const Outcome one_step = run_case(c, true);
    ASSERT_EQ(one_step.result.status, 0) << one_step.result.err;
    received_ahead = false;
    expect_same(one_step, run_case(c, false));
    EXPECT_TRUE(received_ahead);
}

#ifndef _WIN32
// Runs the seamed program under `sh -c script` ("$0" is the program) in `dir`.
Outcome run_wrapped(const Case& c, bool one_step, const std::string& script) {
    Holds holds;
    FakeModrinth catalogue;
    if (morvane_test::windows_build_under_wine()) {
        ADD_FAILURE() << "a shell around the Windows program";
        return {};
    }
    TempDir dir;
    prepare(c, catalogue, {dir.path(), one_step, holds});
    auto env = catalogue.env();
    env.push_back(one_step ? "MORVANE_TEST_ONE_STEP=1" : "MORVANE_TEST_ONE_STEP=");
    Outcome outcome;
    outcome.result = run_program(dir.path(), "/bin/sh", {"-c", script, MORVANE_SEAMED_BINARY}, env);
    end_holds(holds);
    outcome.mods = folder_content(dir.path() / "mods");
    if (std::filesystem::exists(dir.path() / "listing")) {
        outcome.mods["(listing)"] = read_file(dir.path() / "listing");
    }
    return outcome;
}

TEST(WorkAhead, AFullDiskLeavesTheInstallationTheRoomOfTheOneStepRun) {
    // Ten 2 MiB files replaced by newer ones on a 24 MiB file system: the one-step run has room
    // for each new file while the older ones are still there.
    if (morvane_test::windows_build_under_wine()) {
        GTEST_SKIP() << "the small file system is made for the Linux program";
    }
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0 &&
        std::system("unshare -m true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no private mount namespace for a small file system";
    }
    const std::string script =
        "unshare -rm true 2>/dev/null && u='unshare -rm' || u='unshare -m'; "
        "exec $u sh -c 'mkdir -p small && mount -t tmpfs -o size=24m tmpfs small && "
        "cp -p mods/* small/ && mount --bind small mods && \"$0\"; s=$?; "
        "cd mods && for f in * .*; do [ -f \"$f\" ] && echo \"$f $(cksum < \"$f\")\"; done "
        "> ../listing; exit $s' \"$0\"";
    const Case c{
        .setup =
            [](FakeModrinth& f, const CaseRun& run) {
                for (int i = 0; i < 10; ++i) {
                    const std::string n = std::to_string(i);
                    f.project("f" + n, {version_json("F" + n + " 2", "f" + n + "-2.jar"),
                                        version_json("F" + n + " 1", "f" + n + "-1.jar")});
                    f.serve_content("f" + n + "-2.jar", std::string(2 << 20, char('a' + i)));
                }
                if (run.one_step) {
                    return;
                }
                // Files received ahead fill the disk before "f0" is answered: "f0" waits
                // until the file host has been asked for two of them, where the room left
                // beside the older files and "lead.jar" holds one.
                f.before_answer("f0", [&f, &holds = run.holds] {
                    holds.until([&f] {
                        size_t asked = 0;
                        for (int i = 1; i < 10; ++i) {
                            const std::string file = "/data/f" + std::to_string(i) + "-2.jar";
                            asked += requests_for(f.cdn, file, "GET") > 0;
                        }
                        return asked >= 2;
                    });
                });
            },
        .names = R"(["f0","f1","f2","f3","f4","f5","f6","f7","f8","f9"])",
        .lay_out =
            [](const std::filesystem::path& dir) {
                for (int i = 0; i < 10; ++i) {
                    write_file(dir / "mods" / ("f" + std::to_string(i) + "-1.jar"),
                               std::string(2 << 20, char('A' + i)));
                }
            },
        .lead = true};
    const Outcome one_step = run_wrapped(c, true, script);
    ASSERT_EQ(one_step.result.status, 0) << one_step.result.err;
    const Outcome ahead = run_wrapped(c, false, script);
    EXPECT_EQ(ahead.result.status, 0) << ahead.result.err;
    EXPECT_EQ(ahead.result.out, one_step.result.out);
    EXPECT_EQ(unstamped_lines(ahead.result.err), unstamped_lines(one_step.result.err));
    ASSERT_EQ(ahead.mods.count("(listing)"), 1u);
    EXPECT_EQ(ahead.mods.at("(listing)"), one_step.mods.at("(listing)"));
}

TEST(WorkAhead, AClosedOutputPipeEndsTheRunWithoutLeavingTemporaryFiles) {
    if (morvane_test::windows_build_under_wine()) {
        GTEST_SKIP() << "SIGPIPE is the Linux program's";
    }
    std::string names = "[";
    for (int i = 0; i < 20; ++i) {
        names += std::string(i ? "," : "") + "\"n" + std::to_string(i) + "\"";
    }
    names += "]";
    const Case c{
        .setup =
            [](FakeModrinth& f, const CaseRun& run) {
                for (int i = 0; i < 20; ++i) {
                    const std::string n = std::to_string(i);
                    f.project("n" + n, {version_json("N" + n, "n" + n + ".jar")});
                }
                // The installation comes to "n1" once its query has been sent ahead.
                f.before_answer("n0.jar", [&f, &holds = run.holds] {
                    holds.until([&f] { return queries_of(f, "n1") > 0; });
                });
                // While it waits for "n1", the reader goes and files of later names are
                // received ahead, as many as work ahead holds (none begins after them): the
                // program's next line finds the pipe closed.
                f.before_answer("n1", [&holds = run.holds, dir = run.dir] {
                    holds.until([&dir] {
                        return std::filesystem::exists(dir / "reader-gone") &&
                               temporary_files(dir / "mods") >= kFilesAhead;
                    });
                });
            },
        .names = names,
    };
    // The reader goes once "n1" is searched for. The program's status is the shell's own.
    const Outcome ahead =
        run_wrapped(c, false,
                    "mkfifo lines; "
                    "{ sed -n '/^Searching for n1 /q' < lines; touch reader-gone; } & "
                    "env --default-signal=PIPE \"$0\" > lines; echo $?");
    EXPECT_EQ(ahead.result.out, "141\n");
    for (const auto& [name, content] : ahead.mods) {
        EXPECT_FALSE(has_temporary_file({name})) << name;
    }
}

TEST(WorkAhead, TheRunEndsAtOnceWhateverWorkAheadWaitsFor) {
    // Answers held back until the run is over: a file received ahead that the run never takes,
    // a later name's query, after `Done.` and after a failed download. A hold that outlasts
    // Holds::kLongest, the run waiting for it, fails the test.
    struct Hold {
        const char* what;
        const char* held;
        const char* path;  // of its request, to either server
        bool fail_first;
        const char* names;
    };
    const Hold holds[] = {
        {.what = "a wrong guess's file after Done.",
         .held = "y.jar",
         .path = "/data/y.jar",
         .fail_first = false,
         .names = R"(["x","y"])"},
        {.what = "a wrong guess's file after a failure",
         .held = "y.jar",
         .path = "/data/y.jar",
         .fail_first = true,
         .names = R"(["x","y"])"},
        {.what = "a later name's query after a failure",
         .held = "z",
         .path = "/v2/project/z/version",
         .fail_first = true,
         .names = R"(["x","z"])"},
    };
    for (const Hold& hold : holds) {
        SCOPED_TRACE(hold.what);
        const Case c{.setup =
                         [&](FakeModrinth& f, const CaseRun& run) {
                             f.project("x", {version_json("X 1", "x.jar")});
                             f.project("y", {version_at_json("Y 1", "x.jar", file_url("y.jar"),
                                                             file_content("y.jar").size(), "")});
                             f.project("z", {version_json("Z 1", "z.jar")});
                             if (hold.fail_first) {
                                 f.fail_file("x.jar", 404);
                             }
                             f.before_answer(hold.held,
                                             [&holds = run.holds] { holds.until_over(); });
                             if (!run.one_step) {
                                 // "x" is answered once the held request has been sent ahead.
                                 f.before_answer("x", [&f, &holds = run.holds, &hold] {
                                     holds.until([&f, &hold] {
                                         return requests_for(f.api, hold.path) +
                                                    requests_for(f.cdn, hold.path) >
                                                0;
                                     });
                                 });
                             }
                         },
                     .names = hold.names,
                     .lead = true};
        const Outcome one_step = run_case(c, true);
        const Outcome ahead = run_case(c, false);
        expect_same(one_step, ahead);
        // The one-step run ends at once after its last line; the run with work ahead within a
        // second of that.
        EXPECT_LT(ahead.ended_after_output, one_step.ended_after_output + std::chrono::seconds(1));
    }
}
#endif

// How often each file host request was sent: "<method> <target>".
std::map<std::string, int> file_requests(const FakeModrinth& catalogue) {
    std::map<std::string, int> counts;
    for (const auto& request : catalogue.cdn.requests()) {
        ++counts[request.method + " " + request.target];
    }
    return counts;
}

// Runs the list "slow", "x" in one step and with work ahead, "x"'s file answered as `serve_x`
// sets it up. With work ahead, "slow" is answered only once the file host has been sent
// `method` for "x"'s file `seen` times: what "x"'s file meets, it meets ahead.
struct FileRuns {
    Outcome one_step;
    Outcome ahead;
    std::map<std::string, int> one_step_sent;  // file host requests, "<method> <target>"
    std::map<std::string, int> ahead_sent;
};

FileRuns run_file_case(const std::function<void(FakeModrinth&)>& serve_x, const std::string& method,
                       size_t seen) {
    FileRuns runs;
    for (const bool one_step : {true, false}) {
        Holds holds;
        FakeModrinth catalogue;
        TempDir dir;
        const Case c{.setup =
                         [&](FakeModrinth& f, const CaseRun& run) {
                             f.project("slow", {version_json("Slow 1", "slow.jar")});
                             f.project("x", {version_json("X 1", "x.jar")});
                             serve_x(f);
                             if (run.one_step) {
                                 return;
                             }
                             f.before_answer("slow", [&f, &holds = run.holds, &method, seen] {
                                 holds.until([&f, &method, seen] {
                                     return requests_for(f.cdn, "/data/x.jar", method) >= seen;
                                 });
                             });
                         },
                     .names = R"(["slow","x"])",
                     .lead = true};
        prepare(c, catalogue, {dir.path(), one_step, holds});
        Outcome& outcome = one_step ? runs.one_step : runs.ahead;
        outcome.result =
            run_morvane(dir.path(), catalogue, false,
                        {one_step ? "MORVANE_TEST_ONE_STEP=1" : "MORVANE_TEST_ONE_STEP="});
        end_holds(holds);
        outcome.mods = folder_content(dir.path() / "mods");
        (one_step ? runs.one_step_sent : runs.ahead_sent) = file_requests(catalogue);
    }
    return runs;
}

TEST(WorkAhead, AFailedDownloadMetAheadIsTheOutcomeNotAskedAgain) {
    // "x"'s file fails while the installation still waits for "slow" (its last GET has been
    // sent): the failure met ahead is the one the installation ends with, and no request for it
    // goes out twice.
    for (const int status : {403, 404, 503}) {
        SCOPED_TRACE(status);
        const FileRuns runs =
            run_file_case([status](FakeModrinth& f) { f.fail_file("x.jar", status); }, "GET",
                          status == 503 ? 3 : 1);
        ASSERT_EQ(runs.one_step.result.status, 1);
        expect_same(runs.one_step, runs.ahead);
        EXPECT_EQ(runs.ahead_sent, runs.one_step_sent);
        EXPECT_EQ(runs.one_step_sent.at("GET /data/x.jar"), status == 503 ? 3 : 1);
    }
}

TEST(WorkAhead, AFileRequestRefusedAheadIsTriedAsOftenAsInOneStep) {
    // "x"'s HEAD or GET is refused (429) while the installation still waits for "slow": the
    // installation goes on with the rest of that request's tries, so the file host sees each
    // request as often as in one step, and the outcome is the one-step run's.
    struct Row {
        const char* what;
        FileAnswers answers;
        const char* refused;  // the method the first refusal answers
        int heads;
        int gets;
        int status;
    };
    const Row rows[] = {
        {.what = "HEAD refused at every try",
         .answers = {.head_status = 429},
         .refused = "HEAD",
         .heads = 5,
         .gets = 1,
         .status = 0},
        {.what = "GET refused twice",
         .answers = {.get_statuses = {429, 429}},
         .refused = "GET",
         .heads = 1,
         .gets = 3,
         .status = 0},
        {.what = "GET refused at every try",
         .answers = {.get_statuses = {429}, .keep_last_status = true},
         .refused = "GET",
         .heads = 1,
         .gets = 5,
         .status = 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const FileRuns runs = run_file_case(
            [&row](FakeModrinth& f) { f.file_answers("x.jar", row.answers); }, row.refused, 1);
        const Outcome& one_step = runs.one_step;
        const Outcome& ahead = runs.ahead;
        ASSERT_EQ(one_step.result.status, row.status) << one_step.result.err;
        EXPECT_EQ(ahead.result.status, row.status);
        EXPECT_EQ(without_wait_lines(ahead.result.out), without_wait_lines(one_step.result.out));
        EXPECT_LE(wait_lines(ahead.result.out), wait_lines(one_step.result.out));
        EXPECT_EQ(unstamped_lines(ahead.result.err), unstamped_lines(one_step.result.err));
        EXPECT_EQ(ahead.mods, one_step.mods);
        for (const auto* sent : {&runs.one_step_sent, &runs.ahead_sent}) {
            SCOPED_TRACE(sent == &runs.one_step_sent ? "in one step" : "with work ahead");
            EXPECT_EQ(sent->count("HEAD /data/x.jar") ? sent->at("HEAD /data/x.jar") : 0,
                      row.heads);
            EXPECT_EQ(sent->count("GET /data/x.jar") ? sent->at("GET /data/x.jar") : 0, row.gets);
        }
    }
}

TEST(WorkAhead, TheInstallationNeverWaitsBehindWorkAhead) {
    // Work ahead fills its requests in flight with later names' queries, held until the run is
    // over: the first name's failed download, sent by the installation itself, still ends the run
    // at once. A hold that outlasts Holds::kLongest, the run waiting for it, fails the test.
    std::string names = R"(["x")";
    for (int i = 0; i < 10; ++i) {
        names += ",\"h" + std::to_string(i) + "\"";
    }
    names += "]";
    using Clock = std::chrono::steady_clock;
    std::atomic<Clock::rep> failed_at{0};  // when "x"'s file was last answered
    const Case c{
        .setup =
            [&](FakeModrinth& f, const CaseRun& run) {
                f.project("x", {version_json("X 1", "x.jar")});
                f.fail_file("x.jar", 404);
                for (int i = 0; i < 10; ++i) {
                    const std::string h = "h" + std::to_string(i);
                    f.project(h, {version_json(h, h + ".jar")});
                    f.before_answer(h, [&holds = run.holds] { holds.until_over(); });
                }
                // "x"'s file is answered once work ahead's requests are held: six of them by later
                // names' queries, the seventh asked "x" and then takes "x"'s file or the
                // next name's query.
                f.before_answer("x.jar", [&f, &holds = run.holds, &failed_at] {
                    holds.until([&f] {
                        size_t held = 0;
                        for (int i = 0; i < 10; ++i) {
                            held += queries_of(f, "h" + std::to_string(i));
                        }
                        return held >= 6;
                    });
                    failed_at = Clock::now().time_since_epoch().count();
                });
            },
        .names = names,
    };
    const Outcome ahead = run_case(c, false);
    EXPECT_EQ(ahead.result.status, 1);
    EXPECT_EQ(unstamped_lines(ahead.result.err).back(), "server returned 404 Not Found");
    // Ended at once after its failed download.
    EXPECT_LT(ahead.ended - Clock::time_point(Clock::duration(failed_at.load())),
              std::chrono::seconds(1));
}

TEST(WorkAhead, RateLimitWaitsAreAnnouncedWhereTheInstallationWaits) {
    // The first name's own query is refused while the installation waits for it: it waits as the
    // one-step run does, and says so. A later name's query is refused before the installation
    // reaches it: the installation goes on with its second try (the hold long over), and prints
    // no wait line where the one-step run printed one. Each query is sent twice in both modes.
    const auto names = R"(["n0","n1"])";
    auto catalogue = [](FakeModrinth& f) {
        f.project("n0", {version_json("N0", "n0.jar")});
        f.project("n1", {version_json("N1", "n1.jar")});
    };
    const Case first{
        .setup =
            [&](FakeModrinth& f, const CaseRun& run) {
                catalogue(f);
                // Refused once the installation looks for "n0", and so waits for it.
                f.before_answer(
                    "n0", [&holds = run.holds] { holds.until_printed("Searching for n0 l V\n"); });
                f.rate_limit_next(1, "n0", 1000);
            },
        .names = names,
    };
    const Outcome one_step = run_case(first, true);
    ASSERT_NE(
        one_step.result.out.find("Searching for n0 l V\nRate limit reached, waiting 1 s...\n"),
        std::string::npos);
    expect_same(one_step, run_case(first, false));

    const Case later{
        .setup =
            [&](FakeModrinth& f, const CaseRun& run) {
                catalogue(f);
                f.rate_limit_next(1, "n1", 1000);
                if (!run.one_step) {
                    // The installation is held at "n0"'s file until "n1"'s query has
                    // been refused ahead.
                    f.before_answer("n0.jar", [&f, &holds = run.holds] {
                        holds.until([&f] { return queries_of(f, "n1") >= 1; });
                    });
                }
            },
        .names = names,
    };
    const Outcome later_one_step = run_case(later, true);
    ASSERT_NE(later_one_step.result.out.find(
                  "Searching for n1 l V\nRate limit reached, waiting 1 s...\n"),
              std::string::npos);
    const Outcome later_ahead = run_case(later, false);
    EXPECT_EQ(without_wait_lines(later_ahead.result.out),
              without_wait_lines(later_one_step.result.out));
    // A refusal that reached work ahead only as the installation came to wait for it is still
    // announced; none is announced twice.
    EXPECT_LE(wait_lines(later_ahead.result.out), 1u) << later_ahead.result.out;
    EXPECT_EQ(later_ahead.mods, later_one_step.mods);
    EXPECT_EQ(later_ahead.result.status, 0);
    for (const auto* run : {&later_one_step, &later_ahead}) {
        EXPECT_EQ(queries_sent(*run, "n1"), 2u);
    }
}

TEST(WorkAhead, SearchesOfAnAddressReachTheServerOneAtATime) {
    // "p 0" is not known, and its fallback query is the second name's. That search, made again,
    // is foreseen while the installation waits for the second name's query (held on the server):
    // it is not asked before that query has been answered (the plan's own test shows that), so
    // the refusal falls on the search the one-step run meets it at. Work ahead announces the
    // wait only when the installation was already waiting for the query as the refusal came, or
    // the refusal's hold is still on when it comes to it.
    const Case c{
        .setup =
            [&](FakeModrinth& f, const CaseRun& run) {
                auto unknown_answered = std::make_shared<std::atomic<bool>>(false);
                f.project("a", {version_json("A 1", "a.jar")});
                f.project("p0", {version_json("P0 1", "p0.jar")});
                f.rate_limit_next(1, "p0", 1000);
                // "p 0"'s query is answered once the installation waits for "p0".
                f.before_answer("p-0", [&holds = run.holds, unknown_answered] {
                    holds.until_printed("Searching for p0 l V\n");
                    *unknown_answered = true;
                });
                if (run.one_step) {
                    return;
                }
                // The installation comes to "p0" once both queries are held on the server: it is
                // held at "a"'s file meanwhile.
                f.before_answer("a.jar", [&f, &holds = run.holds] {
                    holds.until(
                        [&f] { return queries_of(f, "p0") > 0 && queries_of(f, "p-0") > 0; });
                });
                f.before_answer("p0", [unknown_answered, &holds = run.holds] {
                    holds.until([unknown_answered] { return unknown_answered->load(); });
                });
            },
        .names = R"(["a","p0","p 0","p0"])",
    };
    const Outcome one_step = run_case(c, true);
    ASSERT_NE(
        one_step.result.out.find("Searching for p0 l V\nRate limit reached, waiting 1 s...\n"),
        std::string::npos);
    const Outcome ahead = run_case(c, false);
    expect_same(one_step, ahead, WaitLines::may_be_fewer);
    if (wait_lines(ahead.result.out) > 0) {
        EXPECT_EQ(ahead.result.out, one_step.result.out);
    }
    for (const auto* run : {&one_step, &ahead}) {
        EXPECT_EQ(queries_sent(*run, "p0"), 4u);
    }
}

}  // namespace
}  // namespace morvane
