// Whole-program runs against a loopback catalogue and file host.

#include "core/install.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "catalogue.hpp"

namespace morvane {
namespace {

using morvane_test::Dep;
using morvane_test::FakeModrinth;
using morvane_test::file_content;
using morvane_test::list_dir;
using morvane_test::read_file;
using morvane_test::run_morvane;
using morvane_test::TempDir;
using morvane_test::version_json;
using morvane_test::version_without_files_json;
using morvane_test::write_file;

class Scenario : public ::testing::Test {
  protected:
    void SetUp() override { catalogue.start(); }

    // A configuration with one local list.
    void lists(const std::string& client_type, const std::string& client, const std::string& both) {
        write_file(dir.path() / "morvane_conf.json",
                   R"({"client_type":")" + client_type + R"(","mod_lists":["list.json"]})");
        write_file(dir.path() / "list.json", R"({"client":)" + client + R"(,"both":)" + both +
                                                 R"(,"loader":"L","version":"V"})");
    }
    std::vector<std::string> mods() const { return list_dir(dir.path() / "mods"); }

    FakeModrinth catalogue;
    TempDir dir;
};

TEST_F(Scenario, InstallsAVersionAndItsRequiredDependency) {
    catalogue.project("alpha", {version_json("Alpha 1.2", "alpha-1.2.jar", {{"beta"}})});
    catalogue.project("beta", {version_json("Beta 3", "beta-3.jar")});
    lists("client", R"(["alpha"])", "[]");

    auto result = run_morvane(dir.path(), catalogue);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              "list.json\n[alpha]\nalpha\n\n"
              "Searching for alpha L V\n\nDownloading Alpha 1.2 ...\nFile saved as alpha-1.2.jar\n"
              "Dependencies found. Installing...\nbeta is required for Alpha 1.2\n"
              "Searching for beta L V\n\nDownloading Beta 3 ...\nFile saved as beta-3.jar\n"
              "[]\n\n\nDone.\n");
    EXPECT_EQ(mods(), (std::vector<std::string>{"alpha-1.2.jar", "beta-3.jar"}));
    EXPECT_EQ(read_file(dir.path() / "mods" / "beta-3.jar"), file_content("beta-3.jar"));

    // One connection per host for the whole run; one catalogue request per project.
    EXPECT_EQ(catalogue.api.connections(), 1u);
    EXPECT_EQ(catalogue.cdn.connections(), 1u);
    EXPECT_EQ(catalogue.api.requests().size(), 2u);
    EXPECT_EQ(catalogue.api.requests()[0].target,
              "/v2/project/alpha/version?game_versions=%5B%22V%22%5D&loaders=%5B%22L%22%5D");
}

TEST_F(Scenario, TypicalRunWithClientAndSharedLists) {
    catalogue.project("alpha", {version_json("Alpha 1", "alpha-1.jar")});
    catalogue.project("beta", {version_json("Beta 1", "beta-1.jar")});
    lists("client", R"(["alpha"])", R"(["beta"])");

    auto result = run_morvane(dir.path(), catalogue);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "list.json\n[alpha]\nalpha\n\nSearching for alpha L V\n\nDownloading Alpha 1 ...\n"
              "File saved as alpha-1.jar\n[beta]\nbeta\n\nSearching for beta L V\n\n"
              "Downloading Beta 1 ...\nFile saved as beta-1.jar\n\nDone.\n");

    // A second run finds both files present and downloads nothing.
    auto again = run_morvane(dir.path(), catalogue);
    EXPECT_EQ(again.out,
              "list.json\n[alpha]\nalpha\n\nSearching for alpha L V\n[beta]\nbeta\n\n"
              "Searching for beta L V\n\nDone.\n");
}

TEST_F(Scenario, ClientTypeBothRunsTheSharedListTwice) {
    catalogue.project("beta", {version_json("Beta 1", "beta-1.jar")});
    lists("both", R"(["alpha"])", R"(["beta"])");

    auto result = run_morvane(dir.path(), catalogue);
    EXPECT_EQ(result.out,
              "list.json\n[beta]\nbeta\n\nSearching for beta L V\n\nDownloading Beta 1 ...\n"
              "File saved as beta-1.jar\n[beta]\nbeta\n\nSearching for beta L V\n\nDone.\n");
}

TEST_F(Scenario, ReplacesAnOlderVersionAndLeavesOtherFiles) {
    catalogue.project(
        "alpha", {version_json("Alpha 2", "alpha-2.jar"), version_json("Alpha 1", "alpha-1.jar"),
                  version_json("Alpha 0", "alpha-0.jar")});
    lists("client", R"(["alpha"])", "[]");
    write_file(dir.path() / "mods" / "alpha-1.jar", "old");
    write_file(dir.path() / "mods" / "Alpha-0.jar", "other case");
    write_file(dir.path() / "mods" / "alpha-for-another-game.jar", "kept");

    auto result = run_morvane(dir.path(), catalogue);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "list.json\n[alpha]\nalpha\n\nSearching for alpha L V\n"
              "Alpha 1 is not most recent version. Updating...\n\nDownloading Alpha 2 ...\n"
              "File saved as alpha-2.jar\n[]\n\n\nDone.\n");
    EXPECT_EQ(mods(), (std::vector<std::string>{"Alpha-0.jar", "alpha-2.jar",
                                                "alpha-for-another-game.jar"}));
}

TEST_F(Scenario, FailedDownloadEndsTheRunAndKeepsTheOlderVersion) {
    catalogue.project(
        "alpha", {version_json("Alpha 2", "alpha-2.jar"), version_json("Alpha 1", "alpha-1.jar")});
    catalogue.project("beta", {version_json("Beta 1", "beta-1.jar")});
    catalogue.fail_file("alpha-2.jar", 404);
    lists("client", R"(["alpha","beta"])", "[]");
    write_file(dir.path() / "mods" / "alpha-1.jar", "old");

    auto result = run_morvane(dir.path(), catalogue);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "list.json\n[alpha beta]\nalpha\nbeta\n\nSearching for alpha L V\n"
              "Alpha 1 is not most recent version. Updating...\n\nDownloading Alpha 2 ...\n");
    EXPECT_TRUE(std::regex_match(
        result.err,
        std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} server returned 404 Not Found\n)")))
        << result.err;
    EXPECT_EQ(mods(), std::vector<std::string>{"alpha-1.jar"});

    // In one stream, every stdout line stands before the fatal line.
    auto combined = run_morvane(dir.path(), catalogue, true);
    EXPECT_EQ(combined.combined.rfind(result.out, 0), 0u) << combined.combined;
    EXPECT_NE(combined.combined.find("server returned 404 Not Found\n"), std::string::npos);
}

TEST_F(Scenario, NameWithSpacesIsFoundByTheFallback) {
    catalogue.project("MyMod", {version_json("My Mod 1", "mymod-1.jar")});
    lists("client", R"(["My Mod"])", "[]");

    auto result = run_morvane(dir.path(), catalogue);
    EXPECT_EQ(result.out,
              "list.json\n[My Mod]\nMy Mod\n\nSearching for My Mod L V\nSearching for MyMod L V\n\n"
              "Downloading My Mod 1 ...\nFile saved as mymod-1.jar\n[]\n\n\nDone.\n");
    auto seen = catalogue.api.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target.substr(0, 28), "/v2/project/My-Mod/version?g");
}

TEST_F(Scenario, UnknownProjectAndVersionWithoutFilesAreSkipped) {
    catalogue.project("nofiles",
                      {version_without_files_json("Empty 1"), version_json("Old 1", "old-1.jar")});
    lists("client", R"(["ghost","nofiles"])", "[]");
    write_file(dir.path() / "mods" / "old-1.jar", "old");

    auto result = run_morvane(dir.path(), catalogue);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "list.json\n[ghost nofiles]\nghost\nnofiles\n\n"
              "Searching for ghost L V\nSearching for ghost L V\n"
              "No valid version found for ghost. Skipping...\n"
              "Searching for nofiles L V\nNo valid version found for nofiles. Skipping...\n"
              "[]\n\n\nDone.\n");
    EXPECT_EQ(mods(), std::vector<std::string>{"old-1.jar"});
}

TEST_F(Scenario, MutualRequiredDependenciesAreEachInstalledOnce) {
    catalogue.project("alpha", {version_json("Alpha 1", "alpha-1.jar", {{"beta"}})});
    catalogue.project("beta", {version_json("Beta 1", "beta-1.jar", {{"alpha"}})});
    lists("client", R"(["alpha"])", "[]");

    auto result = run_morvane(dir.path(), catalogue);
    EXPECT_EQ(result.out,
              "list.json\n[alpha]\nalpha\n\nSearching for alpha L V\n\nDownloading Alpha 1 ...\n"
              "File saved as alpha-1.jar\nDependencies found. Installing...\n"
              "beta is required for Alpha 1\nSearching for beta L V\n\nDownloading Beta 1 ...\n"
              "File saved as beta-1.jar\nDependencies found. Installing...\n"
              "alpha is required for Beta 1\nSearching for alpha L V\n[]\n\n\nDone.\n");
}

TEST_F(Scenario, FilesSavedUnderAnotherNameEndCyclesAndAreFoundComplete) {
    catalogue.rename_files();
    catalogue.project("alpha", {version_json("Alpha 1", "alpha-1.jar", {{"beta"}})});
    catalogue.project("beta", {version_json("Beta 1", "beta-1.jar", {{"alpha"}})});
    lists("client", R"(["alpha"])", "[]");

    const std::string run =
        "list.json\n[alpha]\nalpha\n\nSearching for alpha L V\n\nDownloading Alpha 1 ...\n"
        "File saved as alpha-1.jar\nDependencies found. Installing...\n"
        "beta is required for Alpha 1\nSearching for beta L V\n\nDownloading Beta 1 ...\n"
        "File saved as beta-1.jar\nDependencies found. Installing...\n"
        "alpha is required for Beta 1\nSearching for alpha L V\n[]\n\n\nDone.\n";
    auto first = run_morvane(dir.path(), catalogue);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, run);
    EXPECT_EQ(mods(), (std::vector<std::string>{"served-alpha-1.jar", "served-beta-1.jar"}));

    // The next run does not recognise the files, but finds them complete: only HEAD requests.
    const size_t before = catalogue.cdn.requests().size();
    auto second = run_morvane(dir.path(), catalogue);
    EXPECT_EQ(second.out, run);
    const auto seen = catalogue.cdn.requests();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen[before].method, "HEAD");
    EXPECT_EQ(seen[before + 1].method, "HEAD");
    EXPECT_EQ(mods(), (std::vector<std::string>{"served-alpha-1.jar", "served-beta-1.jar"}));
}

TEST_F(Scenario, DependencyWithoutProjectIdAndOtherTypes) {
    catalogue.project("alpha", {version_json("Alpha 1", "alpha-1.jar",
                                             {{"", "required", "legacy-lib-1.2.0.jar"},
                                              {"gamma", "optional"},
                                              {"delta", "incompatible"}})});
    lists("client", R"(["alpha"])", "[]");

    auto result = run_morvane(dir.path(), catalogue);
    EXPECT_EQ(result.out,
              "list.json\n[alpha]\nalpha\n\nSearching for alpha L V\n\nDownloading Alpha 1 ...\n"
              "File saved as alpha-1.jar\nDependencies found. Installing...\n"
              " is required for Alpha 1\nSearching for  L V\nSearching for  L V\n"
              "No valid version found for legacy-lib-1.2.0.jar. Skipping...\n"
              "gamma is optional for Alpha 1\ndelta is incompatible for Alpha 1\n"
              "[]\n\n\nDone.\n");
    auto seen = catalogue.api.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].target.substr(0, 22), "/v2/project//version?g");
}

TEST_F(Scenario, RateLimitedSearchWaitsAndStillInstalls) {
    catalogue.project("alpha", {version_json("Alpha 1", "alpha-1.jar")});
    catalogue.rate_limit_next(1);
    lists("client", R"(["alpha"])", "[]");

    auto result = run_morvane(dir.path(), catalogue);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "list.json\n[alpha]\nalpha\n\nSearching for alpha L V\n"
              "Rate limit reached, waiting 1 s...\n\nDownloading Alpha 1 ...\n"
              "File saved as alpha-1.jar\n[]\n\n\nDone.\n");
    EXPECT_EQ(mods(), std::vector<std::string>{"alpha-1.jar"});
}

TEST_F(Scenario, DamagedDownloadIsNeverMovedIntoPlace) {
    const std::string wrong(128, '0');
    catalogue.project_answer(
        "alpha", 200,
        R"([{"name":"Alpha 2","files":[{"url":")" + morvane_test::file_url("alpha-2.jar") +
            R"(","filename":"alpha-2.jar","hashes":{"sha512":")" + wrong + R"("},"size":)" +
            std::to_string(file_content("alpha-2.jar").size()) +
            R"(}]},{"name":"Alpha 1","files":[{"url":"https://cdn.modrinth.com/data/alpha-1.jar","filename":"alpha-1.jar"}]}])");
    lists("client", R"(["alpha"])", "[]");
    write_file(dir.path() / "mods" / "alpha-1.jar", "old");

    auto result = run_morvane(dir.path(), catalogue);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "list.json\n[alpha]\nalpha\n\nSearching for alpha L V\n"
              "Alpha 1 is not most recent version. Updating...\n\nDownloading Alpha 2 ...\n");
    EXPECT_NE(result.err.find("alpha-2.jar"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("expected sha512 " + wrong + ", got "), std::string::npos)
        << result.err;
    EXPECT_EQ(mods(), std::vector<std::string>{"alpha-1.jar"});
}

}  // namespace
}  // namespace morvane
