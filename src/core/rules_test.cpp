#include "core/rules.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace morvane {
namespace {

TEST(VersionListAddress, EncodesTheNameAsOneSegmentAndTheFiltersAsAFormQuery) {
    struct Case {
        const char* name;
        const char* loader;
        const char* version;
        const char* address;
    };
    const Case cases[] = {
        {"sodium", "fabric", "1.21.1",
         "https://api.modrinth.com/v2/project/sodium/version"
         "?game_versions=%5B%221.21.1%22%5D&loaders=%5B%22fabric%22%5D"},
        {"L", "L", "V",
         "https://api.modrinth.com/v2/project/L/version"
         "?game_versions=%5B%22V%22%5D&loaders=%5B%22L%22%5D"},
        {"My-Mod_2.x", "", "",
         "https://api.modrinth.com/v2/project/My-Mod_2.x/version"
         "?game_versions=%5B%22%22%5D&loaders=%5B%22%22%5D"},
        {"a/b?c#d%e", "neo forge", "1.20",
         "https://api.modrinth.com/v2/project/a%2Fb%3Fc%23d%25e/version"
         "?game_versions=%5B%221.20%22%5D&loaders=%5B%22neo+forge%22%5D"},
        {"caf\xc3\xa9", "q&a=1", "1.21",
         "https://api.modrinth.com/v2/project/caf%C3%A9/version"
         "?game_versions=%5B%221.21%22%5D&loaders=%5B%22q%26a%3D1%22%5D"},
        {"", "L", "V",
         "https://api.modrinth.com/v2/project//version"
         "?game_versions=%5B%22V%22%5D&loaders=%5B%22L%22%5D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(version_list_address(c.name, c.loader, c.version), c.address);
    }
}

ModData version_with(const std::string& file, std::vector<DependencyData> dependencies = {}) {
    ModData mod;
    mod.Name = "V";
    if (!file.empty()) {
        FileData data;
        data.Url = "https://cdn.test/" + file;
        data.Filename = file;
        mod.Files.push_back(data);
    }
    mod.Dependencies = std::move(dependencies);
    return mod;
}

DependencyData dependency(const std::string& id, const std::string& type) {
    DependencyData data;
    data.ProjectId = id;
    data.Type = type;
    return data;
}

TEST(NextStep, FollowsAnAnswerAsTheInstallationDoes) {
    using Action = NextStep::Action;
    using Query = Asked::Query;
    const auto failed = platform::make_error("GET x: server returned 500");
    struct Case {
        const char* what;
        std::vector<ModData> versions = {};
        long status;
        bool error;
        Asked asked = {};
        Action action;
        Missing why = Missing::no_version;
        std::vector<Follow> dependencies = {};
    };
    const std::vector<Case> cases = {
        {.what = "nothing found: the fallback, which keeps why",
         .status = 404,
         .error = true,
         .action = Action::fallback,
         .why = Missing::unknown},
        {.what = "the fallback found nothing either",
         .status = 200,
         .error = false,
         .asked = {.query = Query::fallback},
         .action = Action::skip,
         .why = Missing::no_version},
        {.what = "the worse cause of the two queries wins",
         .status = 404,
         .error = true,
         .asked = {.query = Query::fallback, .before = Missing::query_failed},
         .action = Action::skip,
         .why = Missing::query_failed},
        {.what = "a failed fallback",
         .status = 500,
         .error = true,
         .asked = {.query = Query::fallback, .before = Missing::unknown},
         .action = Action::skip,
         .why = Missing::query_failed},
        {.what = "the catalogue's 410 Gone (a retired interface) counts as a failed query",
         .status = 410,
         .error = true,
         .action = Action::fallback,
         .why = Missing::query_failed},
        {.what = "a 410 to the fallback as well",
         .status = 410,
         .error = true,
         .asked = {.query = Query::fallback, .before = Missing::query_failed},
         .action = Action::skip,
         .why = Missing::query_failed},
        {.what = "a newest version without a file, the next one with one",
         .versions = {version_with(""), version_with("b.jar")},
         .status = 200,
         .error = false,
         .action = Action::skip,
         .why = Missing::no_file},
        {.what = "a failed answer's versions are still used",
         .versions = {version_with("b.jar")},
         .status = 500,
         .error = true,
         .action = Action::fetch},
        {.what = "its file is in the folder",
         .versions = {version_with("here.jar")},
         .status = 200,
         .error = false,
         .action = Action::keep},
        {.what = "only required dependencies are searched",
         .versions = {version_with("b.jar",
                                   {dependency("o", "optional"), dependency("r", "required"),
                                    dependency("i", "incompatible")})},
         .status = 200,
         .error = false,
         .action = Action::fetch,
         .dependencies = {Follow::shown, Follow::searched, Follow::shown}},
        {.what = "one level above the deepest still searches",
         .versions = {version_with("b.jar", {dependency("r", "required")})},
         .status = 200,
         .error = false,
         .asked = {.depth = kMaxDependencyDepth - 1},
         .action = Action::fetch,
         .dependencies = {Follow::searched}},
        {.what = "at the deepest level, required ones are too deep",
         .versions = {version_with("b.jar",
                                   {dependency("r", "required"), dependency("o", "optional")})},
         .status = 200,
         .error = false,
         .asked = {.depth = kMaxDependencyDepth},
         .action = Action::fetch,
         .dependencies = {Follow::too_deep, Follow::shown}},
    };
    morvane_test::TempDir dir;
    morvane_test::write_file(dir.path() / "mods" / "here.jar", "x");
    morvane_test::ChangeDir in_dir(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fetched<std::vector<ModData>> answer;
        answer.value = c.versions;
        answer.status = c.status;
        if (c.error) {
            answer.error = failed;
        }
        FolderListing listing;
        const NextStep next = next_step(answer, c.asked, listing);
        EXPECT_EQ(next.action, c.action);
        if (c.action == Action::skip || c.action == Action::fallback) {
            EXPECT_EQ(next.why, c.why);
        }
        EXPECT_EQ(next.dependencies, c.dependencies);
    }
}

// Of the catalogue's environments, only those that keep a version off every dedicated server.
TEST(ForClientsOnly, TheEnvironmentsADedicatedServerDoesNotLoad) {
    const std::pair<const char*, bool> cases[] = {
        {"client_only", true},
        {"singleplayer_only", true},
        {"client_only_server_optional", false},
        {"client_and_server", false},
        {"server_only", false},
        {"dedicated_server_only", false},
        {"client_or_server", false},
        {"unknown", false},
        {"", false},
        {"Client_Only", false},
    };
    for (const auto& [environment, client_only] : cases) {
        EXPECT_EQ(for_clients_only(environment), client_only) << environment;
    }
}

}  // namespace
}  // namespace morvane
