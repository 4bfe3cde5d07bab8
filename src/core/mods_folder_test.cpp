#include "core/mods_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "platform/files/file_times.hpp"
#include "platform/files/files.hpp"
#include "temp_dir.hpp"

namespace morvane {
namespace {

using morvane_test::ChangeDir;
using morvane_test::list_dir;
using morvane_test::TempDir;
using morvane_test::write_file;

ModData version(const std::string& name, const std::string& file = "") {
    ModData mod;
    mod.Name = name;
    if (!file.empty()) {
        mod.Files.push_back(FileData{
            .Url = "https://cdn.test/" + file, .Filename = file, .Hashes = {}, .Size = {}});
    }
    return mod;
}

TEST(CheckForUpdates, NotesOlderVersionsFilesInNameOrder) {
    struct Case {
        const char* what;
        std::vector<std::string> folder;
        std::vector<ModData> answer;
        std::string printed;
        std::vector<std::string> outdated;
        std::set<std::string> keep = {};  // names the run's downloads saved: never deleted
    };
    const std::vector<Case> cases = {
        {.what = "older files, in folder order",
         .folder = {"a-1.jar", "a-0.jar", "other.jar"},
         .answer = {version("A 2", "a-2.jar"), version("A 1", "a-1.jar"),
                    version("A 0", "a-0.jar")},
         .printed = "A 0 is not most recent version. Updating...\n"
                    "A 1 is not most recent version. Updating...\n",
         .outdated = {"a-0.jar", "a-1.jar"}},
        {.what = "the newest file is never outdated, even if an older version names it too",
         .folder = {"a.jar"},
         .answer = {version("A 2", "a.jar"), version("A 1", "a.jar")},
         .printed = "",
         .outdated = {}},
        {.what = "two older versions naming one file: announced twice",
         .folder = {"a-1.jar"},
         .answer = {version("A 3", "a-3.jar"), version("A 2", "a-1.jar"),
                    version("A 1", "a-1.jar")},
         .printed = "A 2 is not most recent version. Updating...\n"
                    "A 1 is not most recent version. Updating...\n",
         .outdated = {"a-1.jar", "a-1.jar"}},
        {.what = "letter case matters; versions without files are ignored",
         .folder = {"A-1.jar", "b-1.jar"},
         .answer = {version("A 2"), version("A 1", "a-1.jar"), version("B 1", "b-1.jar"),
                    version("A 0")},
         .printed = "B 1 is not most recent version. Updating...\n",
         .outdated = {"b-1.jar"}},
        {.what = "no mods folder",
         .folder = {},
         .answer = {version("A 2", "a-2.jar"), version("A 1", "a-1.jar")},
         .printed = "",
         .outdated = {}},
        {.what = "a file just saved under an older version's name stays",
         .folder = {"a-0.jar", "a-1.jar"},
         .answer = {version("A 2", "a-2.jar"), version("A 1", "a-1.jar"),
                    version("A 0", "a-0.jar")},
         .printed = "A 0 is not most recent version. Updating...\n"
                    "A 1 is not most recent version. Updating...\n",
         .outdated = {"a-0.jar", "a-1.jar"},
         .keep = {"a-1.jar"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ChangeDir here(dir.path());
        for (const auto& name : c.folder) {
            write_file(dir.path() / "mods" / name, "x");
        }
        FolderListing listing;
        testing::internal::CaptureStdout();
        const UpdatePlan plan = check_for_updates(c.answer, listing);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(plan.newest.Name, c.answer.front().Name);
        EXPECT_EQ(plan.outdated_files, c.outdated);
        // Nothing is deleted until asked; then only the outdated files that are not kept go.
        EXPECT_EQ(list_dir(dir.path() / "mods").size(), c.folder.size());
        remove_outdated(plan.outdated_files, c.keep, listing);
        std::set<std::string> gone;
        for (const auto& name : c.outdated) {
            EXPECT_EQ(std::filesystem::exists(dir.path() / "mods" / name), c.keep.count(name) > 0)
                << name;
            if (c.keep.count(name) == 0) {
                gone.insert(name);
            }
        }
        EXPECT_EQ(list_dir(dir.path() / "mods").size(), c.folder.size() - gone.size());
    }
}

// The folder is read again when the run says it changed it, or when its modification time
// moved; an unchanged time is trusted only when the folder had been quiet for a while before it
// was read. A change that leaves the folder's time as it was shows which listing was used.
TEST(ModsFolderListing, ReadAgainOnlyWhenTheFolderMayHaveChanged) {
    TempDir dir;
    ChangeDir here(dir.path());
    const auto mods = dir.path() / "mods";
    write_file(mods / "a.jar", "x");
    const auto set_time = [&mods](std::chrono::system_clock::time_point moment) {
        const auto set = platform::files::set_file_times(mods, moment);
        ASSERT_TRUE(set) << set.error().text;
    };
    // Adds a file and puts the folder's time back.
    const auto hide_change = [&](std::chrono::system_clock::time_point stamp) {
        write_file(mods / "unseen.jar", "x");
        set_time(stamp);
    };

    FolderListing listing;
    // The names the listing holds once it has looked.
    const auto list_mods_folder = [&listing] {
        in_mods_folder(listing, "");
        return listing.names;
    };

    // Changed just now: a change within the same tick might not move the time, so not trusted.
    const auto recent = std::chrono::system_clock::now();
    set_time(recent);
    EXPECT_EQ(list_mods_folder(), (std::vector<std::string>{"a.jar"}));
    hide_change(recent);
    EXPECT_EQ(list_mods_folder(), (std::vector<std::string>{"a.jar", "unseen.jar"}));
    std::filesystem::remove(mods / "unseen.jar");

    // Quiet for an hour: the listing is kept while the time stays.
    const auto old = recent - std::chrono::hours(1);
    set_time(old);
    EXPECT_EQ(list_mods_folder(), (std::vector<std::string>{"a.jar"}));
    hide_change(old);
    EXPECT_EQ(list_mods_folder(), (std::vector<std::string>{"a.jar"}));
    EXPECT_FALSE(in_mods_folder(listing, "unseen.jar"));
    // The run's own change, or a new time, makes it read the folder again.
    mods_folder_changed(listing);
    EXPECT_TRUE(in_mods_folder(listing, "unseen.jar"));
    write_file(mods / "b.jar", "x");
    set_time(old + std::chrono::seconds(1));
    EXPECT_EQ(list_mods_folder(), (std::vector<std::string>{"a.jar", "b.jar", "unseen.jar"}));
}

}  // namespace
}  // namespace morvane
