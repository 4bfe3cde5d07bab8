#include "core/lookahead_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::ahead {
namespace {

std::string address(const std::string& name) {
    return version_list_address(name, "L", "V");
}

FileData file(const std::string& name) {
    FileData data;
    data.Url = "https://cdn.test/" + name;
    data.Filename = name;
    return data;
}

std::vector<ModData> answer(const std::string& file_name, std::vector<std::string> required = {}) {
    ModData mod;
    mod.Files.push_back(file(file_name));
    for (auto& id : required) {
        DependencyData dependency;
        dependency.ProjectId = std::move(id);
        dependency.Type = "required";
        mod.Dependencies.push_back(dependency);
    }
    return {mod};
}

// What follows `versions` for `search`: the newest version's file fetched, its required
// dependencies searched.
NextStep fetch(const std::vector<ModData>& versions) {
    return {.action = NextStep::Action::fetch,
            .dependencies =
                std::vector<Follow>(versions.front().Dependencies.size(), Follow::searched)};
}

// What the plan starts now: the slugs of queries, "file <name>" for files; the searches are
// kept in `searches` by slug for the case to follow up.
struct Driver {
    Plan plan;
    bool room = true;
    std::vector<Search> searches = {};

    std::vector<std::string> starts() {
        std::vector<std::string> started;
        auto now = plan.starts([this] { return room; });
        for (auto& search : now.queries) {
            started.push_back(search.slug + (search.again ? " (again)" : ""));
            searches.push_back(std::move(search));
        }
        for (const auto& start : now.files) {
            started.push_back("file " + start.file.Filename);
        }
        return started;
    }

    const Search& search(const std::string& slug) {
        for (const auto& search : searches) {
            if (search.slug == slug) {
                return search;
            }
        }
        ADD_FAILURE() << "no search of " << slug;
        return searches.front();
    }

    // The installation uses the answer asked ahead for `slug`.
    void used(const std::string& slug) {
        plan.take_query(address(slug));
        plan.query_used(address(slug));
    }
};

using Names = std::vector<std::string>;

TEST(AheadPlan, QueriesGoInTheOrderOfTheNamesTheyServeAndNoMoreThanItsBound) {
    Driver d{Plan({.queries_ahead = 2})};
    d.plan.foresee({"a", "b", "c"}, "L", "V");
    EXPECT_EQ(d.starts(), (Names{"a", "b"}));
    // Taken by the installation, an answer no longer holds a place.
    d.plan.next_name();
    d.plan.take_query(address("a"));
    EXPECT_EQ(d.starts(), (Names{"c"}));
    // Without room for answers, nothing is asked.
    d.room = false;
    d.plan.foresee({"e"}, "L", "V");
    d.plan.next_name();
    EXPECT_EQ(d.starts(), Names{});
}

TEST(AheadPlan, ASearchMadeAgainWaitsUntilTheEarlierAnswerIsUsed) {
    // The installation searches "p0" twice: the second query is not sent while the first
    // answer, asked ahead, has not been used, though the installation has taken it.
    Driver d;
    d.plan.foresee({"p0", "x", "p0"}, "L", "V");
    EXPECT_EQ(d.starts(), (Names{"p0", "x"}));
    d.plan.next_name();
    d.plan.take_query(address("p0"));
    EXPECT_EQ(d.starts(), Names{});
    d.plan.query_used(address("p0"));
    EXPECT_EQ(d.starts(), Names{"p0 (again)"});
}

TEST(AheadPlan, AnAnswerIsFollowedByItsFileAndItsRequiredDependencies) {
    Driver d;
    d.plan.foresee({"a", "b"}, "L", "V");
    EXPECT_EQ(d.starts(), (Names{"a", "b"}));
    const auto a = answer("a.jar", {"lib", "b"});
    d.plan.follow(d.search("a"), fetch(a), a);
    // "b" is listed and searched ahead already: it is searched again once "a.jar" is in.
    EXPECT_EQ(d.starts(), (Names{"lib", "file a.jar"}));
    EXPECT_EQ(d.search("lib").asked.depth, 1u);
    d.used("b");
    EXPECT_EQ(d.starts(), Names{});
    d.plan.file_ended(key_of(file("a.jar")), true);
    EXPECT_EQ(d.starts(), Names{"b (again)"});
}

TEST(AheadPlan, WhatFollowsAnAnswerOtherwise) {
    struct Case {
        const char* what;
        NextStep next;
        Names started;
    };
    const std::vector<Case> cases = {
        {"nothing found: the fallback search, with the spaces removed",
         {.action = NextStep::Action::fallback, .why = Missing::unknown},
         {"ab"}},
        {"its file is in the folder: nothing", {.action = NextStep::Action::keep}, {}},
        {"nothing to install: nothing", {.action = NextStep::Action::skip}, {}},
        {"a dependency too deep is not searched",
         {.action = NextStep::Action::fetch, .dependencies = {Follow::too_deep}},
         {"file a.jar"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Driver d;
        d.plan.foresee({"a b"}, "L", "V");
        d.starts();
        d.plan.follow(d.search("a b"), c.next, answer("a.jar", {"lib"}));
        EXPECT_EQ(d.starts(), c.started);
    }
    Driver d;
    d.plan.foresee({"a b"}, "L", "V");
    d.starts();
    d.plan.follow(d.search("a b"), {.action = NextStep::Action::fallback, .why = Missing::unknown},
                  {});
    d.starts();
    EXPECT_EQ(d.search("ab").asked.query, Asked::Query::fallback);
    EXPECT_EQ(d.search("ab").asked.before, Missing::unknown);
}

TEST(AheadPlan, ASearchMadeAgainAfterAFileThatFailedIsNotAsked) {
    Driver d;
    d.plan.foresee({"a", "b"}, "L", "V");
    d.starts();
    const auto a = answer("a.jar", {"b"});
    d.plan.follow(d.search("a"), fetch(a), a);
    EXPECT_EQ(d.starts(), Names{"file a.jar"});
    d.used("b");
    d.plan.file_ended(key_of(file("a.jar")), false);
    EXPECT_EQ(d.starts(), Names{});
}

TEST(AheadPlan, FilesAreBoundedAndNotBegunAgainOnceTaken) {
    Driver d{Plan({.files_ahead = 1})};
    d.plan.foresee({"a", "b", "c"}, "L", "V");
    d.starts();
    for (const char* name : {"a", "b", "c"}) {
        // "c"'s newest version has the same file as "a"'s.
        const auto versions = answer(std::string(name == std::string("c") ? "a" : name) + ".jar");
        d.plan.follow(d.search(name), fetch(versions), versions);
    }
    EXPECT_EQ(d.starts(), Names{"file a.jar"});
    d.plan.next_name();
    d.plan.take_file(key_of(file("a.jar")));
    EXPECT_EQ(d.starts(), Names{"file b.jar"});
    d.plan.next_name();
    d.plan.take_file(key_of(file("b.jar")));
    EXPECT_EQ(d.starts(), Names{});
}

TEST(AheadPlan, WorkForNamesThePassHasPassedGoes) {
    Driver d{Plan({.queries_ahead = 2})};
    d.plan.foresee({"a", "b", "c", "d"}, "L", "V");
    EXPECT_EQ(d.starts(), (Names{"a", "b"}));
    const auto a = answer("a.jar");
    d.plan.follow(d.search("a"), fetch(a), a);
    const auto b = answer("b.jar");
    d.plan.follow(d.search("b"), fetch(b), b);
    EXPECT_EQ(d.starts(), (Names{"file a.jar", "file b.jar"}));
    EXPECT_EQ(d.plan.next_name(), Names{});
    // Past "a" and then "b" without taking what was asked for them: "a.jar" and "b.jar" go, and
    // their answers give their places back.
    EXPECT_EQ(d.plan.next_name(), Names{key_of(file("a.jar"))});
    EXPECT_EQ(d.starts(), Names{"c"});
    EXPECT_EQ(d.plan.next_name(), Names{key_of(file("b.jar"))});
    EXPECT_EQ(d.starts(), Names{"d"});
}

TEST(AheadPlan, AFullDiskStopsTheFilesAhead) {
    Driver d;
    d.plan.foresee({"a", "b"}, "L", "V");
    d.starts();
    const auto a = answer("a.jar");
    d.plan.follow(d.search("a"), fetch(a), a);
    EXPECT_EQ(d.starts(), Names{"file a.jar"});
    EXPECT_EQ(d.plan.stop_files(), Names{key_of(file("a.jar"))});
    const auto b = answer("b.jar");
    d.plan.follow(d.search("b"), fetch(b), b);
    EXPECT_EQ(d.starts(), Names{});
}

}  // namespace
}  // namespace morvane::ahead
