#include "core/report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace morvane {
namespace {

TEST(WarningText, NamesTheObjectOnceAndKeepsTheReason) {
    struct Case {
        const char* object;
        const char* failure;
        const char* text;
    };
    const Case cases[] = {
        {"lists/a.json", "read lists/a.json: Permission denied",
         "warning: lists/a.json: Permission denied"},
        {"https://h/x", "GET https://h/x: Could not resolve host: h",
         "warning: https://h/x: Could not resolve host: h"},
        {"a.json", "not a JSON document: syntax error",
         "warning: a.json: not a JSON document: "
         "syntax error"},
        // A failure at another address (after a redirect) keeps its own.
        {"https://h/x", "GET https://other/y: server returned 500 Internal Server Error",
         "warning: https://h/x: GET https://other/y: server returned 500 Internal Server Error"},
        {"a", "read ab: x", "warning: a: read ab: x"},
        {"d65", "not installed", "warning: d65: not installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        EXPECT_EQ(warning_text(c.object, c.failure), c.text);
    }
}

TEST(RequestWarnings, CountedUnderTheHostAndPort) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.modrinth.com/v2/project/a/version?x=1", "api.modrinth.com"},
        {"https://user:***@API.Modrinth.COM/x", "api.modrinth.com"},
        {"http://127.0.0.1:8080/list.json", "127.0.0.1:8080"},
        {"http://[::1]:9/a", "[::1]:9"},
        {"not an address", "not an address"},
    };
    for (const auto& [address, host] : cases) {
        EXPECT_EQ(host_of(address), host) << address;
    }
}

TEST(RequestWarnings, ElapsedTimesDoNotMakeAnotherReason) {
    const std::pair<const char*, const char*> cases[] = {
        {"Failed to connect to h port 443 after 3 ms: Couldn't connect to server",
         "Failed to connect to h port 443 after N ms: Couldn't connect to server"},
        {"Operation timed out after 30001 milliseconds with 0 bytes received",
         "Operation timed out after N milliseconds with 0 bytes received"},
        {"server returned 503 Service Unavailable", "server returned 503 Service Unavailable"},
        {"after 3 tries", "after 3 tries"},
        {"after ms", "after ms"},
        {"Could not resolve host: h", "Could not resolve host: h"},
    };
    for (const auto& [reason, key] : cases) {
        EXPECT_EQ(reason_key(reason), key) << reason;
    }
}

// The first failure of a host for a reason is written in full; the rest are counted, per host
// and reason, and told in the order they first failed.
TEST(RequestWarnings, FirstInFullThenCounted) {
    const std::string a = "https://api.modrinth.com/v2/project/a/version";
    const std::string b = "https://api.modrinth.com/v2/project/b/version";
    const std::string list = "http://127.0.0.1:8080/list.json";
    const std::string dns = ": Could not resolve host: api.modrinth.com";
    FailureTally tally;
    testing::internal::CaptureStderr();
    warn_request(tally, a, "GET " + a + dns);
    warn_request(tally, a, "GET " + a + dns);
    warn_request(tally, b, "GET " + b + dns);
    warn_request(tally, list, "GET " + list + ": Failed to connect after 1 ms: refused");
    warn_request(tally, b, "GET " + b + ": server returned 503 Service Unavailable");
    warn_request(tally, list, "GET " + list + ": Failed to connect after 2 ms: refused");
    warn("lists/x.json", "read lists/x.json: Permission denied");
    warn("lists/x.json", "read lists/x.json: Permission denied");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(morvane_test::unstamped_lines(err),
              (std::vector<std::string>{
                  "warning: " + a + dns,
                  "warning: " + list + ": Failed to connect after 1 ms: refused",
                  "warning: " + b + ": server returned 503 Service Unavailable",
                  "warning: lists/x.json: Permission denied",
                  "warning: lists/x.json: Permission denied",
              }));
    const std::vector<std::string> counts = {
        "warning: api.modrinth.com: 2 more requests failed" + dns,
        "warning: 127.0.0.1:8080: 1 more request failed: Failed to connect after N ms: refused",
    };
    EXPECT_EQ(repeated_failure_lines(tally), counts);

    testing::internal::CaptureStderr();
    warn_repeated_failures(tally);
    EXPECT_EQ(morvane_test::unstamped_lines(testing::internal::GetCapturedStderr()), counts);
    EXPECT_TRUE(repeated_failure_lines(tally).empty());
    // A fresh tally warns in full again.
    testing::internal::CaptureStderr();
    warn_request(tally, a, "GET " + a + dns);
    EXPECT_EQ(morvane_test::unstamped_lines(testing::internal::GetCapturedStderr()),
              std::vector<std::string>{"warning: " + a + dns});
}

// The summary: a line per cause (and per loader and game version where the cause depends on
// them), in the order first met, each name once, at most kMissingShown names.
TEST(MissingSummary, OneLinePerCauseInTheOrderMet) {
    MissingMods missing;
    EXPECT_TRUE(missing_lines(missing).empty());
    note_missing(missing, Missing::query_failed, "fabric", "1.21", "xaeros-minimap");
    note_missing(missing, Missing::no_version, "fabric", "26.1.2", "sodium");
    note_missing(missing, Missing::unknown, "fabric", "26.1.2", "lithiumm");
    note_missing(missing, Missing::no_version, "quilt", "26.1.2", "qsl");
    note_missing(missing, Missing::no_version, "fabric", "26.1.2", "iris");
    note_missing(missing, Missing::no_version, "fabric", "26.1.2", "sodium");
    note_missing(missing, Missing::unknown, "quilt", "1.20", "ghost");
    note_missing(missing, Missing::no_file, "fabric", "26.1.2", "empty");
    note_missing(missing, Missing::too_deep, "fabric", "26.1.2", "d65 (needed by d0)");
    for (size_t i = 0; i < kMissingShown + 3; ++i) {
        note_missing(missing, Missing::query_failed, "", "", "n" + std::to_string(i));
    }
    std::string failed = "warning: not checked (the catalogue could not be asked): xaeros-minimap";
    for (size_t i = 0; i + 1 < kMissingShown; ++i) {
        failed += ", n" + std::to_string(i);
    }
    EXPECT_EQ(missing_lines(missing),
              (std::vector<std::string>{
                  failed + " ... and 4 more; their files in mods, if any, were left as they were: "
                           "run again later",
                  "warning: not installed (no version for fabric 26.1.2; game versions are matched "
                  "exactly): sodium, iris",
                  "warning: not installed (unknown to the catalogue): lithiumm, ghost",
                  "warning: not installed (no version for quilt 26.1.2; game versions are matched "
                  "exactly): qsl",
                  "warning: not installed (no file in the newest version for fabric 26.1.2): "
                  "empty",
                  "warning: not installed (dependencies deeper than 64 levels): d65 (needed by d0)",
              }));
}

// A dependency stands with the mod that needs it, in brackets, so that a list of names reads
// one name at a time.
TEST(DependencyName, NamedByProjectAndFileWithItsListedMod) {
    struct Case {
        const char* project_id;
        const char* file_name;
        const char* name;
    };
    const Case cases[] = {
        {"P7dR8mSH", "fabric-api.jar", "P7dR8mSH (fabric-api.jar, needed by modmenu)"},
        {"P7dR8mSH", "", "P7dR8mSH (needed by modmenu)"},
        {"", "legacy-lib.jar", "legacy-lib.jar (needed by modmenu)"},
        {"", "", "(unnamed, needed by modmenu)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dependency_name(c.project_id, c.file_name, "modmenu"), c.name);
    }
    MissingMods missing;
    note_missing(missing, Missing::unknown, "", "", dependency_name("P7dR8mSH", "", "modmenu"));
    note_missing(missing, Missing::unknown, "", "", "lithium");
    EXPECT_EQ(missing_lines(missing),
              std::vector<std::string>{
                  "warning: not installed (unknown to the catalogue): P7dR8mSH (needed by "
                  "modmenu), lithium"});
}

// The catalogue's 410 Gone is told once per run, whatever query met it, and not counted.
TEST(CatalogueGone, OneLinePerRun) {
    const std::string gone =
        "warning: api.modrinth.com: 410 Gone: the catalogue no longer serves this program's "
        "requests; update morvane to its newest release";
    FailureTally tally;
    testing::internal::CaptureStderr();
    warn_catalogue_gone(tally, "https://api.modrinth.com/v2/project/a/version?x=1");
    warn_catalogue_gone(tally, "https://api.modrinth.com/v2/project/b/version?x=1");
    EXPECT_EQ(morvane_test::unstamped_lines(testing::internal::GetCapturedStderr()),
              std::vector<std::string>{gone});
    EXPECT_TRUE(repeated_failure_lines(tally).empty());
    testing::internal::CaptureStderr();
    warn_repeated_failures(tally);
    warn_catalogue_gone(tally, "https://api.modrinth.com/v2/project/c/version?x=1");
    EXPECT_EQ(morvane_test::unstamped_lines(testing::internal::GetCapturedStderr()),
              std::vector<std::string>{gone});
}

// One line per list, whatever the number of names.
TEST(ClientOnlyWarning, OneLinePerListWithAtMostTwentyNames) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::vector<std::string> lines;
    };
    std::vector<std::string> many;
    std::string shown;
    for (size_t i = 0; i < kMissingShown + 5; ++i) {
        many.push_back("m" + std::to_string(i));
        if (i < kMissingShown) {
            shown += (i > 0 ? ", m" : "m") + std::to_string(i);
        }
    }
    const std::string start =
        "warning: list.json: installed from its \"both\" list, but for "
        "clients only (a server does not load them): ";
    const std::string fix = "; list them under \"client\" instead";
    const Case cases[] = {
        {"none", {}, {}},
        {"one, and again", {"sodium", "sodium"}, {start + "sodium" + fix}},
        {"a dependency",
         {"sodium", dependency_name("P7dR8mSH", "", "modmenu")},
         {start + "sodium, P7dR8mSH (needed by modmenu)" + fix}},
        {"more than are shown", many, {start + shown + " ... and 5 more" + fix}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShownNames names;
        for (const auto& name : c.names) {
            add_name(names, name);
        }
        EXPECT_EQ(client_only_lines("list.json", "both", names), c.lines);
    }
}

}  // namespace
}  // namespace morvane
