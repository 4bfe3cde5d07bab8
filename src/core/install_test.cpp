// Whole-program runs against a loopback catalogue and file host.

#include "core/install.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalogue.hpp"
#include "core/driver.hpp"
#include "core/lookahead.hpp"

namespace morvane {
namespace {

using morvane_test::Dep;
using morvane_test::FakeModrinth;
using morvane_test::file_content;
using morvane_test::file_url;
using morvane_test::list_dir;
using morvane_test::read_file;
using morvane_test::run_morvane;
using morvane_test::RunResult;
using morvane_test::TempDir;
using morvane_test::unstamped_lines;
using morvane_test::version_json;
using morvane_test::version_without_files_json;
using morvane_test::write_file;
using morvane_test::write_one_list;
using Lines = std::vector<std::string>;

// A version as version_json makes it, with another project id and file address.
std::string version_with(const std::string& name, const std::string& file_name,
                         const std::string& project_id, const std::string& url,
                         const std::vector<Dep>& deps = {}) {
    auto version = nlohmann::ordered_json::parse(version_json(name, file_name, deps));
    version["project_id"] = project_id;
    version["files"][0]["url"] = url;
    return version.dump();
}

// A version as version_json makes it, with the catalogue's "environment" member.
std::string version_for(const std::string& environment, const std::string& name,
                        const std::string& file_name, const std::vector<Dep>& deps = {}) {
    auto version = nlohmann::ordered_json::parse(version_json(name, file_name, deps));
    version["environment"] = environment;
    return version.dump();
}

const std::string kDone = "[]\n\n\nDone.\n";  // the empty "both" pass and the final lines
const std::string kQuery = "?game_versions=%5B%22V%22%5D&loaders=%5B%22l%22%5D";

// One whole-program run: a catalogue and a configuration with one local list, then the exact
// standard output, the warning and fatal lines (without time stamps), the exit status and the
// mods folder afterwards.
struct Row {
    const char* what;
    std::function<void(FakeModrinth&, const std::filesystem::path& dir)> setup;
    std::string client_type = "client";
    std::string client;         // the list's "client" member
    std::string both = "[]";    // the list's "both" member
    std::string server = "[]";  // the list's "server" member
    int status = 0;
    std::string out;
    Lines err = {};  // standard error without time stamps, unless `err_checked_by_check`
    Lines mods;
    // Further checks on the run, the catalogue and the folder.
    std::function<void(const RunResult&, FakeModrinth&, const std::filesystem::path& dir)> check =
        {};
    bool err_checked_by_check = false;
    // The run is made again without work ahead, in a fresh folder against a fresh catalogue: the
    // same output, warnings, status, folder and catalogue queries (not for a shipped program).
    bool one_step_too = false;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.what;
}

class Scenario : public ::testing::TestWithParam<Row> {};

TEST_P(Scenario, PrintsAndInstalls) {
    const Row& row = GetParam();
    SCOPED_TRACE(row.what);
    FakeModrinth catalogue;
    TempDir dir;
    if (row.setup) {
        row.setup(catalogue, dir.path());
    }
    catalogue.start();
    const std::string members =
        R"("client":)" + row.client + R"(,"both":)" + row.both + R"(,"server":)" + row.server;
    write_one_list(dir.path(), row.client_type, members);

    const RunResult result = run_morvane(dir.path(), catalogue);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.out, row.out);
    if (!row.err_checked_by_check) {
        EXPECT_EQ(unstamped_lines(result.err), row.err) << result.err;
    }
    EXPECT_EQ(list_dir(dir.path() / "mods"), row.mods);
    // Only the seamed program can run without work ahead (and listen elsewhere than port 443).
    if (row.one_step_too && morvane_test::shipped_program() == nullptr) {
        FakeModrinth again;
        TempDir other;
        row.setup(again, other.path());
        again.start();
        write_one_list(other.path(), row.client_type, members);
        const RunResult one_step =
            run_morvane(other.path(), again, false, {"MORVANE_TEST_ONE_STEP=1"});
        EXPECT_EQ(one_step.status, result.status);
        EXPECT_EQ(one_step.out, result.out);
        EXPECT_EQ(unstamped_lines(one_step.err), unstamped_lines(result.err));
        EXPECT_EQ(list_dir(other.path() / "mods"), list_dir(dir.path() / "mods"));
        const auto targets = [](const FakeModrinth& c) {
            std::multiset<std::string> seen;
            for (const auto& request : c.api.requests()) {
                seen.insert(request.target);
            }
            return seen;
        };
        EXPECT_EQ(targets(again), targets(catalogue));
    }
    if (row.check) {
        row.check(result, catalogue, dir.path());
    }
}

// A chain d0 -> d1 -> ... -> d69 of required dependencies, deeper than the program follows.
void deep_chain(FakeModrinth& catalogue, const std::filesystem::path&) {
    for (int i = 0; i < 70; ++i) {
        const std::string next = "d" + std::to_string(i + 1);
        catalogue.project(
            "d" + std::to_string(i),
            {version_json("D " + std::to_string(i), "d-" + std::to_string(i) + ".jar",
                          i + 1 < 70 ? std::vector<Dep>{{next}} : std::vector<Dep>{})});
    }
}

std::string deep_chain_output() {
    std::string out = "list.json\n[d0]\nd0\n\nSearching for d0 l V\n";
    for (int i = 0; i <= 64; ++i) {
        const std::string n = std::to_string(i);
        const std::string next = "d" + std::to_string(i + 1);
        out += "\nDownloading D " + n + " ...\nFile saved as d-" + n +
               ".jar\nDependencies found. Installing...\n" + next + " is required for D " + n +
               "\n";
        if (i < 64) {
            out += "Searching for " + next + " l V\n";
        }
    }
    return out + kDone;
}

Lines deep_chain_files() {
    Lines files;
    for (int i = 0; i <= 64; ++i) {
        files.push_back("d-" + std::to_string(i) + ".jar");
    }
    std::sort(files.begin(), files.end());
    return files;
}

const Row kRows[] = {
    {.what = "a version and its required dependency, one connection per host",
     .setup =
         [](FakeModrinth& c, const auto&) {
             c.project("alpha", {version_json("Alpha 1.2", "alpha-1.2.jar", {{"beta"}})});
             c.project("beta", {version_json("Beta 3", "beta-3.jar")});
         },
     .client = R"(["alpha"])",
     .out = "list.json\n[alpha]\nalpha\n\n"
            "Searching for alpha l V\n\nDownloading Alpha 1.2 ...\nFile saved as alpha-1.2.jar\n"
            "Dependencies found. Installing...\nbeta is required for Alpha 1.2\n"
            "Searching for beta l V\n\nDownloading Beta 3 ...\nFile saved as beta-3.jar\n" +
            kDone,
     .mods = {"alpha-1.2.jar", "beta-3.jar"},
     .check =
         [](const RunResult&, FakeModrinth& c, const auto& dir) {
             EXPECT_EQ(read_file(dir / "mods" / "beta-3.jar"), file_content("beta-3.jar"));
             // Work ahead uses a few kept-alive connections per host, never more than the
             // requests it may have in flight and the installation's own; each catalogue address is
             // asked once, and each file's HEAD comes before its GET.
             EXPECT_LE(c.api.connections(), platform::kMostInFlight + 1);
             EXPECT_LE(c.cdn.connections(), platform::kMostInFlight + 1);
             std::multiset<std::string> targets;
             for (const auto& request : c.api.requests()) {
                 targets.insert(request.target);
             }
             EXPECT_EQ(targets, (std::multiset<std::string>{"/v2/project/alpha/version" + kQuery,
                                                            "/v2/project/beta/version" + kQuery}));
             std::vector<std::string> files;
             for (const auto& request : c.cdn.requests()) {
                 files.push_back(request.method + " " + request.target);
             }
             std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
                 return a.substr(a.find(' ')) < b.substr(b.find(' '));
             });
             EXPECT_EQ(files, (std::vector<std::string>{
                                  "HEAD /data/alpha-1.2.jar", "GET /data/alpha-1.2.jar",
                                  "HEAD /data/beta-3.jar", "GET /data/beta-3.jar"}));
         }},

    {.what = "client and shared lists; a second run downloads nothing",
     .setup =
         [](FakeModrinth& c, const auto&) {
             c.project("alpha", {version_json("Alpha 1", "alpha-1.jar")});
             c.project("beta", {version_json("Beta 1", "beta-1.jar")});
         },
     .client = R"(["alpha"])",
     .both = R"(["beta"])",
     .out = "list.json\n[alpha]\nalpha\n\nSearching for alpha l V\n\nDownloading Alpha 1 ...\n"
            "File saved as alpha-1.jar\n[beta]\nbeta\n\nSearching for beta l V\n\n"
            "Downloading Beta 1 ...\nFile saved as beta-1.jar\n\nDone.\n",
     .mods = {"alpha-1.jar", "beta-1.jar"},
     .check =
         [](const RunResult&, FakeModrinth& c, const auto& dir) {
             const RunResult again = run_morvane(dir, c);
             EXPECT_EQ(again.out,
                       "list.json\n[alpha]\nalpha\n\nSearching for alpha l V\n[beta]\nbeta\n\n"
                       "Searching for beta l V\n\nDone.\n");
             EXPECT_EQ(again.err, "");
         }},

    {.what = "client type both runs the shared list twice",
     .setup =
         [](FakeModrinth& c, const auto&) {
             // "alpha" is only in the client list, which this client type leaves out.
             c.project("beta", {version_json("Beta 1", "beta-1.jar")});
         },
     .client_type = "both",
     .client = R"(["alpha"])",
     .both = R"(["beta"])",
     .out = "list.json\n[beta]\nbeta\n\nSearching for beta l V\n\nDownloading Beta 1 ...\n"
            "File saved as beta-1.jar\n[beta]\nbeta\n\nSearching for beta l V\n\nDone.\n",
     .err = {"warning: list.json: client_type \"both\" installs only the \"both\" list (twice), "
             "not this list's \"client\" list: to install it, write \"client_type\": \"client\" in "
             "morvane_conf.json"},
     .mods = {"beta-1.jar"}},

    {.what = "an older version's file is replaced; other files stay",
     .setup =
         [](FakeModrinth& c, const auto& dir) {
             c.project("alpha", {version_json("Alpha 2", "alpha-2.jar"),
                                 version_json("Alpha 1", "alpha-1.jar"),
                                 version_json("Alpha 0", "alpha-0.jar")});
             write_file(dir / "mods" / "alpha-1.jar", "old");
             write_file(dir / "mods" / "Alpha-0.jar", "other case");
             write_file(dir / "mods" / "alpha-for-another-game.jar", "kept");
         },
     .client = R"(["alpha"])",
     .out = "list.json\n[alpha]\nalpha\n\nSearching for alpha l V\n"
            "Alpha 1 is not most recent version. Updating...\n\nDownloading Alpha 2 ...\n"
            "File saved as alpha-2.jar\n" +
            kDone,
     .mods = {"Alpha-0.jar", "alpha-2.jar", "alpha-for-another-game.jar"}},

    {.what = "an older version's file that cannot be deleted stays and is warned about",
     .setup =
         [](FakeModrinth& c, const auto& dir) {
             c.project("alpha", {version_json("Alpha 2", "alpha-2.jar"),
                                 version_json("Alpha 1", "alpha-1.jar")});
             // A folder that is not empty: no user, root included, deletes it as a file.
             write_file(dir / "mods" / "alpha-1.jar" / "inside", "x");
         },
     .client = R"(["alpha"])",
     .out = "list.json\n[alpha]\nalpha\n\nSearching for alpha l V\n"
            "Alpha 1 is not most recent version. Updating...\n\nDownloading Alpha 2 ...\n"
            "File saved as alpha-2.jar\n" +
            kDone,
     .mods = {"alpha-1.jar", "alpha-2.jar"},
     .check =
         [](const RunResult& result, FakeModrinth&, const auto&) {
             const Lines err = unstamped_lines(result.err);
             ASSERT_EQ(err.size(), 1u) << result.err;
             const std::string start = "warning: mods/alpha-1.jar: not deleted: ";
             EXPECT_EQ(err[0].rfind(start, 0), 0u) << err[0];
             EXPECT_GT(err[0].size(), start.size()) << err[0];
         },
     .err_checked_by_check = true},

    {.what = "the new file saved under an older version's name is kept",
     .setup =
         [](FakeModrinth& c, const auto& dir) {
             c.project("alpha", {version_json("A 2", "a-2.jar"), version_json("A 1", "a-1.jar")});
             c.serve_as("a-2.jar", "a-1.jar");
             write_file(dir / "mods" / "a-1.jar", "old");
         },
     .client = R"(["alpha"])",
     .out = "list.json\n[alpha]\nalpha\n\nSearching for alpha l V\n"
            "A 1 is not most recent version. Updating...\n\nDownloading A 2 ...\n"
            "File saved as a-2.jar\n" +
            kDone,
     .mods = {"a-1.jar"},
     .check =
         [](const RunResult&, FakeModrinth&, const auto& dir) {
             EXPECT_EQ(read_file(dir / "mods" / "a-1.jar"), file_content("a-2.jar"));
         }},

    {.what = "a file address that is neither http nor https is refused like any failed download",
     .setup =
         [](FakeModrinth& c, const auto&) {
             c.project("alpha", {version_with("Alpha 2", "alpha-2.jar", "Palpha",
                                              "ftp://user:secret@files.test/alpha-2.jar")});
         },
     .client = R"(["alpha"])",
     .status = 1,
     .out = "list.json\n[alpha]\nalpha\n\nSearching for alpha l V\n\nDownloading Alpha 2 ...\n",
     .err = {"GET ftp://user:***@files.test/alpha-2.jar: unsupported protocol scheme"},
     .mods = {}},

    {.what = "a failed download ends the run and keeps the older version",
     .setup =
         [](FakeModrinth& c, const auto& dir) {
             c.project("alpha", {version_json("Alpha 2", "alpha-2.jar"),
                                 version_json("Alpha 1", "alpha-1.jar")});
             c.project("beta", {version_json("Beta 1", "beta-1.jar")});
             c.fail_file("alpha-2.jar", 404);
             write_file(dir / "mods" / "alpha-1.jar", "old");
         },
     .client = R"(["alpha","beta"])",
     .status = 1,
     .out = "list.json\n[alpha beta]\nalpha\nbeta\n\nSearching for alpha l V\n"
            "Alpha 1 is not most recent version. Updating...\n\nDownloading Alpha 2 ...\n",
     .err = {"server returned 404 Not Found"},
     .mods = {"alpha-1.jar"},
     .check =
         [](const RunResult& first, FakeModrinth& c, const auto& dir) {
             // In one stream, every stdout line stands before the fatal line, which is the last.
             const RunResult combined = run_morvane(dir, c, true);
             EXPECT_EQ(combined.combined.rfind(first.out, 0), 0u) << combined.combined;
             EXPECT_EQ(unstamped_lines(combined.combined.substr(first.out.size())),
                       Lines{"server returned 404 Not Found"});
         }},

    {.what = "a damaged download is never moved into place",
     .setup =
         [](FakeModrinth& c, const auto& dir) {
             c.project_answer("alpha", 200,
                              R"([{"name":"Alpha 2","files":[{"url":")" + file_url("alpha-2.jar") +
                                  R"(","filename":"alpha-2.jar","hashes":{"sha512":")" +
                                  std::string(128, '0') + R"("},"size":)" +
                                  std::to_string(file_content("alpha-2.jar").size()) + R"(}]},)" +
                                  version_json("Alpha 1", "alpha-1.jar") + "]");
             write_file(dir / "mods" / "alpha-1.jar", "old");
         },
     .client = R"(["alpha"])",
     .status = 1,
     .out = "list.json\n[alpha]\nalpha\n\nSearching for alpha l V\n"
            "Alpha 1 is not most recent version. Updating...\n\nDownloading Alpha 2 ...\n",
     .mods = {"alpha-1.jar"},
     .check =
         [](const RunResult& result, FakeModrinth&, const auto&) {
             const Lines err = unstamped_lines(result.err);
             ASSERT_EQ(err.size(), 1u) << result.err;
             EXPECT_NE(err[0].find("alpha-2.jar"), std::string::npos) << err[0];
             EXPECT_NE(err[0].find("expected sha512 " + std::string(128, '0') + ", got "),
                       std::string::npos)
                 << err[0];
         },
     .err_checked_by_check = true},

    {.what = "a name with spaces is found by the fallback",
     .setup =
         [](FakeModrinth& c, const auto&) {
             // Known to the catalogue only by the name without its space.
             c.project("MyMod", {version_json("My Mod 1", "mymod-1.jar")});
         },
     .client = R"(["My Mod"])",
     .out = "list.json\n[My Mod]\nMy Mod\n\nSearching for My Mod l V\nSearching for MyMod l V\n\n"
            "Downloading My Mod 1 ...\nFile saved as mymod-1.jar\n" +
            kDone,
     .mods = {"mymod-1.jar"},
     .check =
         [](const RunResult&, FakeModrinth& c, const auto&) {
             const auto seen = c.api.requests();
             ASSERT_EQ(seen.size(), 2u);
             EXPECT_EQ(seen[0].target, "/v2/project/My-Mod/version" + kQuery);
             EXPECT_EQ(seen[1].target, "/v2/project/MyMod/version" + kQuery);
         }},

    {.what = "an unknown project (404, quiet) and a version without files are skipped",
     .setup =
         [](FakeModrinth& c, const auto& dir) {
             c.project("nofiles",
                       {version_without_files_json("Empty 1"), version_json("Old 1", "old-1.jar")});
             write_file(dir / "mods" / "old-1.jar", "old");
         },
     .client = R"(["ghost","nofiles"])",
     .out = "list.json\n[ghost nofiles]\nghost\nnofiles\n\n"
            "Searching for ghost l V\nSearching for ghost l V\n"
            "No valid version found for ghost. Skipping...\n"
            "Searching for nofiles l V\nNo valid version found for nofiles. Skipping...\n" +
            kDone,
     .err = {"warning: not installed (unknown to the catalogue): ghost",
             "warning: not installed (no file in the newest version for l V): nofiles"},
     .mods = {"old-1.jar"}},

    {.what = "the end sums up what was not installed, by cause, in the order the run met them",
     .setup =
         [](FakeModrinth& c, const auto&) {
             c.project("sodium", {});
             c.project("iris", {});
             c.project("fabric-api", {});
             c.project("alpha", {version_json("Alpha 1", "alpha-1.jar", {{"fabric-api"}})});
             c.project("beta", {version_json("Beta 1", "beta-1.jar", {{"fabric-api"}})});
         },
     .client = R"(["sodium","lith\u0007iumm","iris","alpha","beta","sodium"])",
     .out = "list.json\n[sodium lith?iumm iris alpha beta sodium]\nsodium\nlith?iumm\niris\nalpha\n"
            "beta\n"
            "sodium\n\nSearching for sodium l V\nSearching for sodium l V\n"
            "No valid version found for sodium. Skipping...\n"
            "Searching for lith?iumm l V\nSearching for lith?iumm l V\n"
            "No valid version found for lith?iumm. Skipping...\n"
            "Searching for iris l V\nSearching for iris l V\n"
            "No valid version found for iris. Skipping...\n"
            "Searching for alpha l V\n\nDownloading Alpha 1 ...\nFile saved as alpha-1.jar\n"
            "Dependencies found. Installing...\nfabric-api is required for Alpha 1\n"
            "Searching for fabric-api l V\nSearching for fabric-api l V\n"
            "No valid version found for . Skipping...\n"
            "Searching for beta l V\n\nDownloading Beta 1 ...\nFile saved as beta-1.jar\n"
            "Dependencies found. Installing...\nfabric-api is required for Beta 1\n"
            "Searching for fabric-api l V\nSearching for fabric-api l V\n"
            "No valid version found for . Skipping...\n"
            "Searching for sodium l V\nSearching for sodium l V\n"
            "No valid version found for sodium. Skipping...\n" +
            kDone,
     .err = {"warning: not installed (no version for l V; game versions are matched exactly): "
             "sodium, iris, fabric-api (needed by alpha), fabric-api (needed by beta)",
             "warning: not installed (unknown to the catalogue): lith?iumm"},
     .mods = {"alpha-1.jar", "beta-1.jar"}},

    {.what =
         "failed catalogue queries: the first of each reason in full, the rest counted at the end",
     .setup =
         [](FakeModrinth& c, const auto&) {
             c.project_answer("broken", 503, "");
             c.project_answer("refused", 400, R"({"error":"bad"})");
             c.project_answer("page", 200, "<html></html>");
             c.project_answer("object", 200, R"({"error":"none"})");
             c.project_answer("down", 503, "");
         },
     .client = R"(["broken","refused","page","object","down"])",
     .out = "list.json\n[broken refused page object down]\nbroken\nrefused\npage\nobject\ndown\n\n"
            "Searching for broken l V\nSearching for broken l V\n"
            "No valid version found for broken. Skipping...\n"
            "Searching for refused l V\nSearching for refused l V\n"
            "No valid version found for refused. Skipping...\n"
            "Searching for page l V\nSearching for page l V\n"
            "No valid version found for page. Skipping...\n"
            "Searching for object l V\nSearching for object l V\n"
            "No valid version found for object. Skipping...\n"
            "Searching for down l V\nSearching for down l V\n"
            "No valid version found for down. Skipping...\n" +
            kDone,
     .err =
         {"warning: https://api.modrinth.com/v2/project/broken/version" + kQuery +
              ": server returned 503 Service Unavailable",
          "warning: https://api.modrinth.com/v2/project/refused/version" + kQuery +
              ": server returned 400 Bad Request",
          "warning: https://api.modrinth.com/v2/project/page/version" + kQuery +
              ": not a JSON document: parse error at line 1, column 1: syntax error while parsing "
              "value - invalid literal; last read: '<'",
          "warning: https://api.modrinth.com/v2/project/object/version" + kQuery +
              ": JSON document: expected an array, found an object",
          "warning: api.modrinth.com: 3 more requests failed: server returned 503 Service "
          "Unavailable",
          "warning: api.modrinth.com: 1 more request failed: server returned 400 Bad Request",
          "warning: api.modrinth.com: 1 more request failed: not a JSON document: parse error at "
          "line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'",
          "warning: api.modrinth.com: 1 more request failed: JSON document: expected an array, "
          "found an object",
          "warning: not checked (the catalogue could not be asked): broken, refused, page, object, "
          "down; their files in mods, if any, were left as they were: run again later"},
     .mods = {},
     .check =
         [](const RunResult&, FakeModrinth& c, const auto&) {
             // Each address is asked twice (the fallback repeats the same query, which is sent
             // again): 503 is tried three times each time, the others once.
             EXPECT_EQ(c.api.requests().size(), 2 * (3u + 1u + 1u + 1u + 3u));
         }},

    {.what = "the catalogue's 410 Gone (a retired interface): one line for the run, the names "
             "counted as failed queries, nothing tried again",
     .setup =
         [](FakeModrinth& c, const auto&) {
             const std::string gone =
                 R"({"error":"api_deprecated","description":"update the application"})";
             c.project_answer("alpha", 410, gone);
             c.project_answer("beta", 410, gone);
         },
     .client = R"(["alpha","beta"])",
     .out = "list.json\n[alpha beta]\nalpha\nbeta\n\n"
            "Searching for alpha l V\nSearching for alpha l V\n"
            "No valid version found for alpha. Skipping...\n"
            "Searching for beta l V\nSearching for beta l V\n"
            "No valid version found for beta. Skipping...\n" +
            kDone,
     .err = {"warning: api.modrinth.com: 410 Gone: the catalogue no longer serves this program's "
             "requests; update morvane to its newest release",
             "warning: not checked (the catalogue could not be asked): alpha, beta; their files in "
             "mods, if any, were left as they were: run again later"},
     .mods = {},
     .check = [](const RunResult&, FakeModrinth& c,
                 const auto&) { EXPECT_EQ(c.api.requests().size(), 4u); },
     .one_step_too = true},

    {.what = "a missing dependency stands with the mod that needs it, named by its file name too",
     .setup =
         [](FakeModrinth& c, const auto&) {
             c.project("modmenu", {version_json("Modmenu 1", "modmenu-1.jar",
                                                {{"P7dR8mSH", "required", "fabric-api.jar"}})});
         },
     .client = R"(["modmenu","lithium"])",
     .out = "list.json\n[modmenu lithium]\nmodmenu\nlithium\n\n"
            "Searching for modmenu l V\n\nDownloading Modmenu 1 ...\nFile saved as modmenu-1.jar\n"
            "Dependencies found. Installing...\nP7dR8mSH is required for Modmenu 1\n"
            "Searching for P7dR8mSH l V\nSearching for P7dR8mSH l V\n"
            "No valid version found for fabric-api.jar. Skipping...\n"
            "Searching for lithium l V\nSearching for lithium l V\n"
            "No valid version found for lithium. Skipping...\n" +
            kDone,
     .err = {"warning: not installed (unknown to the catalogue): P7dR8mSH (fabric-api.jar, needed "
             "by modmenu), lithium"},
     .mods = {"modmenu-1.jar"},
     .one_step_too = true},

    {.what = "a server run installs versions for clients only, with one line for each list that "
             "holds them (a dependency with the mod that needs it; one already in the folder too)",
     .setup =
         [](FakeModrinth& c, const auto& dir) {
             c.project("sodium", {version_for("client_only", "Sodium 1", "sodium-1.jar")});
             c.project("ferrite", {version_for("server_only", "Ferrite 1", "ferrite-1.jar")});
             c.project("iris", {version_for("singleplayer_only", "Iris 1", "iris-1.jar")});
             c.project("modmenu", {version_for("client_and_server", "Modmenu 1", "modmenu-1.jar",
                                               {{"cloth", "required", "cloth.jar"}})});
             c.project("cloth", {version_for("client_only", "Cloth 1", "cloth-1.jar")});
             c.project("plain", {version_json("Plain 1", "plain-1.jar")});
             write_file(dir / "mods" / "sodium-1.jar", file_content("sodium-1.jar"));
         },
     .client_type = "server",
     .client = R"(["ferrite"])",
     .both = R"(["modmenu","plain"])",
     .server = R"(["sodium","ferrite","iris"])",
     .out = "list.json\n[sodium ferrite iris]\nsodium\nferrite\niris\n\n"
            "Searching for sodium l V\n"
            "Searching for ferrite l V\n\nDownloading Ferrite 1 ...\nFile saved as ferrite-1.jar\n"
            "Searching for iris l V\n\nDownloading Iris 1 ...\nFile saved as iris-1.jar\n"
            "[modmenu plain]\nmodmenu\nplain\n\n"
            "Searching for modmenu l V\n\nDownloading Modmenu 1 ...\nFile saved as modmenu-1.jar\n"
            "Dependencies found. Installing...\ncloth is required for Modmenu 1\n"
            "Searching for cloth l V\n\nDownloading Cloth 1 ...\nFile saved as cloth-1.jar\n"
            "Searching for plain l V\n\nDownloading Plain 1 ...\nFile saved as plain-1.jar\n"
            "\nDone.\n",
     .err = {"warning: list.json: installed from its \"server\" list, but for clients only (a "
             "server does not load them): sodium, iris; list them under \"client\" instead",
             "warning: list.json: installed from its \"both\" list, but for clients only (a "
             "server does not load them): cloth (cloth.jar, needed by modmenu); list them under "
             "\"client\" instead"},
     .mods = {"cloth-1.jar", "ferrite-1.jar", "iris-1.jar", "modmenu-1.jar", "plain-1.jar",
              "sodium-1.jar"},
     .one_step_too = true},

    {.what = "a client run says nothing of versions for clients only or servers only",
     .setup =
         [](FakeModrinth& c, const auto&) {
             c.project("sodium", {version_for("client_only", "Sodium 1", "sodium-1.jar")});
             c.project("ferrite", {version_for("server_only", "Ferrite 1", "ferrite-1.jar")});
         },
     .client = R"(["sodium"])",
     .both = R"(["ferrite"])",
     .server = R"(["sodium"])",
     .out = "list.json\n[sodium]\nsodium\n\n"
            "Searching for sodium l V\n\nDownloading Sodium 1 ...\nFile saved as sodium-1.jar\n"
            "[ferrite]\nferrite\n\n"
            "Searching for ferrite l V\n\nDownloading Ferrite 1 ...\nFile saved as ferrite-1.jar\n"
            "\nDone.\n",
     .mods = {"ferrite-1.jar", "sodium-1.jar"}},

    {.what = "client_type \"Server\" is no server run: only the \"both\" list is installed, the "
             "configuration's line says what to write, and nothing is said of clients only",
     .setup =
         [](FakeModrinth& c, const auto&) {
             c.project("sodium", {version_for("client_only", "Sodium 1", "sodium-1.jar")});
         },
     .client_type = "Server",
     .client = R"([])",
     .both = R"(["sodium"])",
     .server = R"(["ferrite"])",
     .out = "list.json\n[]\n\n[sodium]\nsodium\n\n"
            "Searching for sodium l V\n\nDownloading Sodium 1 ...\nFile saved as sodium-1.jar\n"
            "\nDone.\n",
     .err = {"warning: morvane_conf.json: client_type \"Server\" is not \"client\", \"server\" or "
             "\"both\" (spelt exactly so), so only the mod lists' \"both\" lists are installed: "
             "write \"server\""},
     .mods = {"sodium-1.jar"}},

    {.what = "the counts of failed requests come before the fatal line",
     .setup =
         [](FakeModrinth& c, const auto&) {
             c.project_answer("broken", 503, "");
             c.project("alpha", {version_json("Alpha 1", "alpha-1.jar")});
             c.fail_file("alpha-1.jar", 410);
         },
     .client = R"(["broken","alpha"])",
     .status = 1,
     .out = "list.json\n[broken alpha]\nbroken\nalpha\n\n"
            "Searching for broken l V\nSearching for broken l V\n"
            "No valid version found for broken. Skipping...\n"
            "Searching for alpha l V\n\nDownloading Alpha 1 ...\n",
     .err = {"warning: https://api.modrinth.com/v2/project/broken/version" + kQuery +
                 ": server returned 503 Service Unavailable",
             "warning: api.modrinth.com: 1 more request failed: server returned 503 Service "
             "Unavailable",
             "warning: not checked (the catalogue could not be asked): broken; their files in "
             "mods, if any, were left as they were: run again later",
             "server returned 410 Gone"},
     .mods = {}},

    {.what = "mutual required dependencies are each installed once",
     .setup =
         [](FakeModrinth& c, const auto&) {
             c.project("alpha", {version_json("Alpha 1", "alpha-1.jar", {{"beta"}})});
             c.project("beta", {version_json("Beta 1", "beta-1.jar", {{"alpha"}})});
         },
     .client = R"(["alpha"])",
     .out = "list.json\n[alpha]\nalpha\n\nSearching for alpha l V\n\nDownloading Alpha 1 ...\n"
            "File saved as alpha-1.jar\nDependencies found. Installing...\n"
            "beta is required for Alpha 1\nSearching for beta l V\n\nDownloading Beta 1 ...\n"
            "File saved as beta-1.jar\nDependencies found. Installing...\n"
            "alpha is required for Beta 1\nSearching for alpha l V\n" +
            kDone,
     .mods = {"alpha-1.jar", "beta-1.jar"}},

    {.what = "files saved under another name end cycles and are found complete by the next run",
     .setup =
         [](FakeModrinth& c, const auto&) {
             c.rename_files();
             c.project("alpha", {version_json("Alpha 1", "alpha-1.jar", {{"beta"}})});
             c.project("beta", {version_json("Beta 1", "beta-1.jar", {{"alpha"}})});
         },
     .client = R"(["alpha"])",
     .out = "list.json\n[alpha]\nalpha\n\nSearching for alpha l V\n\nDownloading Alpha 1 ...\n"
            "File saved as alpha-1.jar\nDependencies found. Installing...\n"
            "beta is required for Alpha 1\nSearching for beta l V\n\nDownloading Beta 1 ...\n"
            "File saved as beta-1.jar\nDependencies found. Installing...\n"
            "alpha is required for Beta 1\nSearching for alpha l V\n" +
            kDone,
     .mods = {"served-alpha-1.jar", "served-beta-1.jar"},
     .check =
         [](const RunResult& first, FakeModrinth& c, const auto& dir) {
             // The next run does not recognise the files, but finds them complete: only HEAD.
             const size_t before = c.cdn.requests().size();
             const RunResult second = run_morvane(dir, c);
             EXPECT_EQ(second.out, first.out);
             const auto seen = c.cdn.requests();
             ASSERT_EQ(seen.size(), before + 2);
             EXPECT_EQ(seen[before].method, "HEAD");
             EXPECT_EQ(seen[before + 1].method, "HEAD");
             EXPECT_EQ(list_dir(dir / "mods"), (Lines{"served-alpha-1.jar", "served-beta-1.jar"}));
         }},

    {.what =
         "a project requiring itself under another name, with a fresh file address, ends at its "
         "project id; older files it then names are deleted, except the one just saved",
     .setup =
         [](FakeModrinth& c, const auto& dir) {
             c.rename_files();
             c.project_answers("self", [](int n) {
                 const std::string url = file_url("self.jar") + "?n=" + std::to_string(n);
                 return "[" + version_with("Self", "self.jar", "Pself", url, {{"self-alias"}}) +
                        "]";
             });
             c.project_answers("self-alias", [](int n) {
                 const std::string url = file_url("self.jar") + "?m=" + std::to_string(n);
                 return "[" + version_with("Self", "self.jar", "Pself", url, {{"self"}}) + "," +
                        version_json("Self 0", "self-0.jar") + "," +
                        version_json("Self old", "served-self.jar") + "]";
             });
             write_file(dir / "mods" / "self-0.jar", "older");
         },
     .client = R"(["self"])",
     .out = "list.json\n[self]\nself\n\nSearching for self l V\n\nDownloading Self ...\n"
            "File saved as self.jar\nDependencies found. Installing...\n"
            "self-alias is required for Self\n"
            "Searching for self-alias l V\nSelf 0 is not most recent version. Updating...\n"
            "Self old is not most recent version. Updating...\n" +
            kDone,
     .mods = {"served-self.jar"},
     .check =
         [](const RunResult&, FakeModrinth&, const auto& dir) {
             EXPECT_EQ(read_file(dir / "mods" / "served-self.jar"), file_content("self.jar"));
         }},

    {.what = "a chain of projects under fresh ids and names, all saved under one name, ends at the "
             "saved file name",
     .setup =
         [](FakeModrinth& c, const auto&) {
             c.rename_files();
             for (int n = 0; n < 40; ++n) {
                 const std::string i = std::to_string(n);
                 c.project("self" + i, {version_with("Self " + i, "self-" + i + ".jar", "P" + i,
                                                     file_url("self.jar") + "?n=" + i,
                                                     {{"self" + std::to_string(n + 1)}})});
             }
         },
     .client = R"(["self0"])",
     .out = "list.json\n[self0]\nself0\n\nSearching for self0 l V\n\nDownloading Self 0 ...\n"
            "File saved as self-0.jar\nDependencies found. Installing...\n"
            "self1 is required for Self 0\n"
            "Searching for self1 l V\n\nDownloading Self 1 ...\nFile saved as self-1.jar\n" +
            kDone,
     .mods = {"served-self.jar"}},

    {.what = "required dependencies are followed 64 levels deep, then warned about",
     .setup = deep_chain,
     .client = R"(["d0"])",
     .out = deep_chain_output(),
     .err =
         {"warning: d65: not installed: required dependencies are followed at most 64 levels deep",
          "warning: not installed (dependencies deeper than 64 levels): d65 (needed by d0)"},
     .mods = deep_chain_files()},

    {.what = "a dependency without project id, and dependencies of other types",
     .setup =
         [](FakeModrinth& c, const auto&) {
             c.project("alpha", {version_json("Alpha 1", "alpha-1.jar",
                                              {{"", "required", "legacy-lib-1.2.0.jar"},
                                               {"gamma", "optional"},
                                               {"delta", "incompatible"}})});
         },
     .client = R"(["alpha"])",
     .out = "list.json\n[alpha]\nalpha\n\nSearching for alpha l V\n\nDownloading Alpha 1 ...\n"
            "File saved as alpha-1.jar\nDependencies found. Installing...\n"
            " is required for Alpha 1\nSearching for  l V\nSearching for  l V\n"
            "No valid version found for legacy-lib-1.2.0.jar. Skipping...\n"
            "gamma is optional for Alpha 1\ndelta is incompatible for Alpha 1\n" +
            kDone,
     .err = {"warning: not installed (unknown to the catalogue): legacy-lib-1.2.0.jar (needed by "
             "alpha)"},
     .mods = {"alpha-1.jar"},
     .check =
         [](const RunResult&, FakeModrinth& c, const auto&) {
             const auto seen = c.api.requests();
             // The empty name's query is sent twice: its fallback is the same query, sent again.
             ASSERT_EQ(seen.size(), 3u);
             std::set<std::string> targets;
             for (const auto& request : seen) {
                 targets.insert(request.target);
             }
             EXPECT_EQ(targets.count("/v2/project//version" + kQuery), 1u);
             EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                                     [](const auto& request) {
                                         return request.target == "/v2/project//version" + kQuery;
                                     }),
                       2);
         }},

    {.what = "a rate-limited search waits and still installs",
     .setup =
         [](FakeModrinth& c, const auto&) {
             c.project("alpha", {version_json("Alpha 1", "alpha-1.jar")});
             c.rate_limit_next(1, "", 1000);
         },
     .client = R"(["alpha"])",
     .out = "list.json\n[alpha]\nalpha\n\nSearching for alpha l V\n"
            "Rate limit reached, waiting 1 s...\n\nDownloading Alpha 1 ...\n"
            "File saved as alpha-1.jar\n" +
            kDone,
     .mods = {"alpha-1.jar"}},

    {.what = "a refusal asking for milliseconds is waited without a line",
     .setup =
         [](FakeModrinth& c, const auto&) {
             c.project("alpha", {version_json("Alpha 1", "alpha-1.jar")});
             c.rate_limit_next(1, "", 141);
         },
     .client = R"(["alpha"])",
     .out = "list.json\n[alpha]\nalpha\n\nSearching for alpha l V\n"
            "\nDownloading Alpha 1 ...\n"
            "File saved as alpha-1.jar\n" +
            kDone,
     .mods = {"alpha-1.jar"}},

    {.what = "control characters from the catalogue are printed as ?",
     .setup =
         [](FakeModrinth& c, const auto&) {
             c.project("alpha", {version_json("Alpha\x1b[2J\x7f\xc2\x9b 1 \xc3\xa9\xe2\x82\xac",
                                              "alpha-1.jar", {{"be\rta\n", "optional"}})});
         },
     .client = R"(["alpha"])",
     .out = "list.json\n[alpha]\nalpha\n\nSearching for alpha l V\n\n"
            "Downloading Alpha?[2J?? 1 \xc3\xa9\xe2\x82\xac ...\nFile saved as alpha-1.jar\n"
            "Dependencies found. Installing...\n"
            "be?ta? is optional for Alpha?[2J?? 1 \xc3\xa9\xe2\x82\xac\n" +
            kDone,
     .mods = {"alpha-1.jar"}},
};

INSTANTIATE_TEST_SUITE_P(WholeProgram, Scenario, ::testing::ValuesIn(kRows));

// Without a network, a run of any length writes a handful of warning lines: the first failure in
// full, then one count.
TEST(WholeProgramOffline, WarnsOnceAndCountsTheRest) {
    morvane_test::LoopbackServer gone(morvane_test::LoopbackServer::Scheme::http);
    gone.start();
    const std::string closed = std::to_string(gone.port());
    gone.stop();
    TempDir dir;
    std::string names;
    for (int i = 0; i < 40; ++i) {
        names += std::string(i > 0 ? "," : "") + "\"n" + std::to_string(i) + "\"";
    }
    write_one_list(dir.path(), "client", R"("client":[)" + names + "]");

    const RunResult result = morvane_test::run_program(
        dir.path(), MORVANE_SEAMED_BINARY, {},
        {"MORVANE_TEST_CONNECT_TO=api.modrinth.com:443:127.0.0.1:" + closed,
         "MORVANE_TEST_RETRY_SCALE=0"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.substr(result.out.size() - kDone.size()), kDone);
    const Lines err = unstamped_lines(result.err);
    ASSERT_EQ(err.size(), 3u) << result.err;
    const std::string first = "warning: https://api.modrinth.com/v2/project/n0/version" + kQuery +
                              ": Failed to connect to 127.0.0.1 port " + closed + " after ";
    EXPECT_EQ(err[0].rfind(first, 0), 0u) << err[0];
    // Each name is searched twice (the fallback sends the same query again): 79 more.
    EXPECT_EQ(err[1],
              "warning: api.modrinth.com: 79 more requests failed: Failed to connect to "
              "127.0.0.1 port " +
                  closed + " after N ms: Couldn't connect to server");
    // The summary names the first 20 and counts the rest.
    std::string summary = "warning: not checked (the catalogue could not be asked): n0";
    for (int i = 1; i < 20; ++i) {
        summary += ", n" + std::to_string(i);
    }
    EXPECT_EQ(err[2], summary +
                          " ... and 20 more; their files in mods, if any, were left as they were: "
                          "run again later");
}

// An older version's file that cannot be deleted: on Windows one a running game holds open, on
// Linux one in a folder the user may not write. It stays, a warning says why, and standard output
// and the exit status are those of a run that deleted it; the next run finds it again.
TEST(Program, AnOlderFileThatCannotBeDeletedIsWarnedAbout) {
    FakeModrinth catalogue;
    catalogue.project(
        "alpha", {version_json("Alpha 2", "alpha-2.jar"), version_json("Alpha 1", "alpha-1.jar")});
    catalogue.start();
    TempDir dir;
    write_file(dir.path() / "morvane_conf.json",
               R"({"client_type":"client","mod_lists":["list.json"]})");
    write_file(dir.path() / "list.json", R"({"client":["alpha"],"loader":"l","version":"V"})");
    write_file(dir.path() / "mods" / "alpha-2.jar", file_content("alpha-2.jar"));
    write_file(dir.path() / "mods" / "alpha-1.jar", "old");
    const std::string out =
        "list.json\n[alpha]\nalpha\n\nSearching for alpha l V\n"
        "Alpha 1 is not most recent version. Updating...\n" +
        kDone;

    std::string reason;
    std::function<void()> release;
    std::unique_ptr<morvane_test::HeldFile> holder;
    const auto mods = dir.path() / "mods";
    if (morvane_test::windows_build_under_wine()) {
        // Held open without delete sharing by another process, as a running game does.
        holder = std::make_unique<morvane_test::HeldFile>(mods / "alpha-1.jar");
        ASSERT_TRUE(holder->held());
        release = [&holder] { holder.reset(); };
        reason = "";  // Windows' words for a sharing violation; only checked to be there
    } else {
        std::filesystem::permissions(
            mods, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        release = [mods] { std::filesystem::permissions(mods, std::filesystem::perms::owner_all); };
        // Permissions do not stop root (or a user with CAP_DAC_OVERRIDE); the scenario of a
        // folder named like an older file covers the warning there.
        std::error_code ec;
        write_file(mods / "probe", "");
        if (std::filesystem::remove(mods / "probe", ec)) {
            release();
            GTEST_SKIP() << "this user may write into a folder without write permission";
        }
        reason = "Permission denied";
    }

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const RunResult result = run_morvane(dir.path(), catalogue);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, out);
        const Lines err = unstamped_lines(result.err);
        ASSERT_EQ(err.size(), 1u) << result.err;
        const std::string start = "warning: mods/alpha-1.jar: not deleted: ";
        EXPECT_EQ(err[0].rfind(start, 0), 0u) << err[0];
        if (reason.empty()) {
            EXPECT_GT(err[0].size(), start.size()) << err[0];
        } else {
            EXPECT_EQ(err[0], start + reason);
        }
        EXPECT_EQ(list_dir(mods), (Lines{"alpha-1.jar", "alpha-2.jar"}));
    }
    release();
    // Once it can go, the next run deletes it without a word.
    const RunResult result = run_morvane(dir.path(), catalogue);
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(list_dir(mods), Lines{"alpha-2.jar"});
}

// An interrupt while the newer file is received: its temporary file goes, the older version's
// file stays, and the run ends as the interrupt ends it. Under Wine the interrupt is SIGINT,
// which Wine turns into the console's Ctrl-C event for the program's handlers.
TEST(Program, AnInterruptWhileAFileIsReceivedLeavesNoTemporaryFile) {
    FakeModrinth catalogue;
    catalogue.project(
        "alpha", {version_json("Alpha 2", "alpha-2.jar"), version_json("Alpha 1", "alpha-1.jar")});
    auto released = std::make_shared<std::atomic<bool>>(false);
    catalogue.split_body("alpha-2.jar", [released] {
        for (int i = 0; i < 3000 && !released->load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    catalogue.start();
    TempDir dir;
    write_file(dir.path() / "morvane_conf.json",
               R"({"client_type":"client","mod_lists":["list.json"]})");
    write_file(dir.path() / "list.json", R"({"client":["alpha"],"loader":"l","version":"V"})");
    const auto mods = dir.path() / "mods";
    write_file(mods / "alpha-1.jar", "old");
    const auto receiving = [&mods] {
        for (const auto& name : list_dir(mods)) {
            if (name.rfind(".alpha-2.jar.", 0) == 0 && name.size() > 18 &&
                name.substr(name.size() - 5) == ".part") {
                return true;
            }
        }
        return false;
    };

    const RunResult result = morvane_test::run_interrupted(dir.path(), MORVANE_SEAMED_BINARY,
                                                           catalogue.env(), receiving);
    released->store(true);
    // Windows ends the process with STATUS_CONTROL_C_EXIT; Wine's own last handler with 0.
    EXPECT_EQ(result.status, morvane_test::windows_build_under_wine() ? 0 : 130) << result.err;
    EXPECT_EQ(result.out,
              "list.json\n[alpha]\nalpha\n\nSearching for alpha l V\n"
              "Alpha 1 is not most recent version. Updating...\n\nDownloading Alpha 2 ...\n");
    EXPECT_EQ(list_dir(mods), Lines{"alpha-1.jar"});
    EXPECT_EQ(read_file(mods / "alpha-1.jar"), "old");
}

// Paths longer than Windows' old limit of 260 characters: a working folder that deep, and a
// file whose path in mods is that long.
TEST(Program, WorksWithPathsLongerThan260Characters) {
    struct Case {
        std::vector<char> folders;  // each a folder of 100 such letters
        std::string file;
    };
    const std::vector<Case> cases = {
        {{'a', 'b', 'c'}, "alpha-1.jar"},
        {{'a', 'b'}, std::string(120, 'f') + ".jar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        if (c.folders.size() == 3 && morvane_test::windows_build_under_wine()) {
            // Wine (8.0) cannot start a program in a working folder longer than 260 characters:
            // it starts it in C:\windows instead.
            continue;
        }
        FakeModrinth catalogue;
        catalogue.project("alpha", {version_json("Alpha 1", c.file)});
        catalogue.start();
        TempDir top;
        std::filesystem::path dir = top.path();
        for (const char letter : c.folders) {
            dir /= std::string(100, letter);
        }
        ASSERT_GT((dir / "mods" / c.file).string().size(), 300u);
        write_file(dir / "morvane_conf.json",
                   R"({"client_type":"client","mod_lists":["list.json"]})");
        write_file(dir / "list.json", R"({"client":["alpha"],"loader":"l","version":"V"})");
        const RunResult result = run_morvane(dir, catalogue);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out,
                  "list.json\n[alpha]\nalpha\n\nSearching for alpha l V\n\n"
                  "Downloading Alpha 1 ...\nFile saved as " +
                      c.file + "\n" + kDone);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(dir / "mods" / c.file), file_content(c.file));
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their shadow memory cannot live under an address-space limit
#else
constexpr bool kSanitized = false;
#endif

// Eight answers of 63 MiB, each an array of a wrong-typed value repeated (decoded as written, an
// empty version for each), asked for at once: the run stays within 512 MiB of address space and
// ends as the one-step run does.
TEST(HostileCatalogue, StaysWithinFiveHundredTwelveMiB) {
    if (kSanitized || morvane_test::windows_build_under_wine()) {
        GTEST_SKIP() << "no address-space limit for this build";
    }
    std::string hostile = "[0";
    hostile.reserve(63u << 20);
    while (hostile.size() + 2 < (63u << 20)) {
        hostile += ",0";
    }
    hostile += "]";
    FakeModrinth catalogue;
    std::string names = "[";
    for (int i = 0; i < 8; ++i) {
        const std::string slug = "h" + std::to_string(i);
        catalogue.project_answers(slug, [&hostile](int) { return hostile; });
        names += "\"" + slug + "\",";
    }
    names += "\"fine\"]";
    catalogue.project("fine", {version_json("Fine 1", "fine-1.jar")});
    catalogue.start();
    std::vector<RunResult> runs;
    for (const char* one_step : {"", "1"}) {
        TempDir dir;
        write_file(dir.path() / "morvane_conf.json",
                   R"({"client_type":"client","mod_lists":["list.json"]})");
        write_file(dir.path() / "list.json",
                   R"({"client":)" + names + R"(,"both":[],"loader":"l","version":"V"})");
        auto env = catalogue.env();
        env.push_back(std::string("MORVANE_TEST_ONE_STEP=") + one_step);
        // glibc gives threads heaps of their own that take 64 MiB of address space however
        // little they hold; the limit is about what the program holds.
        env.push_back("MALLOC_ARENA_MAX=1");
        runs.push_back(morvane_test::run_program(
            dir.path(), "prlimit", {"--as=" + std::to_string(512u << 20), MORVANE_SEAMED_BINARY},
            env));
        EXPECT_EQ(runs.back().status, 0) << runs.back().err;
        EXPECT_EQ(list_dir(dir.path() / "mods"), Lines{"fine-1.jar"});
    }
    EXPECT_EQ(runs[0].out, runs[1].out);
    EXPECT_EQ(unstamped_lines(runs[0].err), unstamped_lines(runs[1].err));
    EXPECT_NE(runs[0].out.find("No valid version found for h7. Skipping..."), std::string::npos);
}

// The run is an ordinary call: a failed download comes back as its error, and the process (here
// the test) goes on.
TEST(InProcessRun, ReturnsTheFailedDownload) {
    FakeModrinth catalogue;
    catalogue.project("alpha", {version_json("Alpha 1", "alpha-1.jar")});
    catalogue.fail_file("alpha-1.jar", 410);
    catalogue.start();
    const morvane_test::ScopedRoutes routes(catalogue.routes());
    TempDir dir;
    morvane_test::ChangeDir here(dir.path());
    write_one_list(dir.path(), "client", R"("client":["alpha"])");

    testing::internal::CaptureStdout();
    const platform::Result<void> done = run(morvane_test::test_settings());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().text, "server returned 410 Gone");
    EXPECT_EQ(out,
              "list.json\n[alpha]\nalpha\n\nSearching for alpha l V\n\nDownloading Alpha 1 ...\n");
}

// The fixtures' files are the bytes the fake file host serves ("fixture:<file name>\n"): the
// program installs the first file of each answer, checked against its recorded size and hashes.
TEST(DecodeCatalogueFixtures, TheirFilesInstallCheckedAgainstTheRecordedSizeAndHashes) {
    morvane_test::FakeModrinth catalogue;
    const std::vector<std::pair<std::string, std::string>> projects = {
        {"oldtweaks", "versions-list-dependency-null-project-id.json"},
        {"betterthing", "versions-list-files0-not-primary.json"},
        {"examplemod", "versions-list-required-and-optional-deps.json"},
    };
    for (const auto& [slug, fixture] : projects) {
        catalogue.project_answer(
            slug, 200, read_file(std::filesystem::path(MORVANE_FIXTURES) / "catalogue" / fixture));
    }
    catalogue.start();
    morvane_test::TempDir dir;
    write_one_list(dir.path(), "client", R"("client":["oldtweaks","betterthing","examplemod"])");

    const auto result = morvane_test::run_morvane(dir.path(), catalogue);
    EXPECT_EQ(result.status, 0) << result.err;
    const Lines files = {"betterthing-3.0.1-sources.jar", "examplemod-2.1.0+1.21.1.jar",
                         "oldtweaks-1.8.2.jar"};
    EXPECT_EQ(morvane_test::list_dir(dir.path() / "mods"), files);
    for (const std::string& file : files) {
        EXPECT_NE(result.out.find("File saved as " + file + "\n"), std::string::npos) << result.out;
    }
}

}  // namespace
}  // namespace morvane
