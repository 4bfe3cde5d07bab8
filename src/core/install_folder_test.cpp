// Whole-program runs where the file system has its say: a mods folder that folds letter case
// (the Windows program under Wine, which folds case as Windows does, and the Linux program on a
// FAT image mounted with fusefat).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalogue.hpp"

namespace morvane {
namespace {

using morvane_test::FakeModrinth;
using morvane_test::file_content;
using morvane_test::list_dir;
using morvane_test::read_file;
using morvane_test::run_morvane;
using morvane_test::RunResult;
using morvane_test::TempDir;
using morvane_test::version_json;
using morvane_test::write_file;
using morvane_test::write_one_list;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool run_quietly(const std::string& command) {
    return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

// A working folder that folds letter case: a plain temporary one for the Windows program under
// Wine; for the Linux program, a FAT image mounted with fusefat inside one, unmounted at the end.
// `skipped` says why there is none (no fusefat, mkfs.fat or /dev/fuse, or the mount failed).
class CaseFoldingDir {
  public:
    CaseFoldingDir() {
        if (morvane_test::windows_build_under_wine()) {
            path_ = dir_.path();
            return;
        }
        if (!run_quietly("command -v fusefat && command -v fusermount") ||
            !run_quietly("command -v mkfs.fat || test -x /sbin/mkfs.fat")) {
            skipped = "fusefat or mkfs.fat is not installed (scripts/install-deps.sh --tests)";
            return;
        }
        if (!std::filesystem::exists("/dev/fuse")) {
            skipped = "no /dev/fuse";
            return;
        }
        const std::string image = (dir_.path() / "fat.img").string();
        const auto mount = dir_.path() / "fat";
        std::filesystem::create_directory(mount);
        if (!run_quietly("truncate -s 16M '" + image + "' && PATH=\"$PATH:/sbin\" mkfs.fat '" +
                         image + "'") ||
            !run_quietly("fusefat -o rw+ '" + image + "' '" + mount.string() + "'")) {
            skipped = "a FAT image could not be made and mounted with fusefat";
            return;
        }
        mounted_ = true;
        path_ = mount;
    }
    ~CaseFoldingDir() {
        if (mounted_) {
            run_quietly("fusermount -u '" + path_.string() + "'");
        }
    }
    CaseFoldingDir(const CaseFoldingDir&) = delete;
    CaseFoldingDir& operator=(const CaseFoldingDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string skipped;

  private:
    TempDir dir_;
    std::filesystem::path path_;
    bool mounted_ = false;
};

// The newest version's file and an older version's file whose names differ only in letter case
// are one file here: the new file ends up in mods under either spelling, nothing of it is
// deleted, and the older file (the first half of the new one, offered with byte ranges) is never
// taken as part of the new file. The printed lines are those of a run that replaced the file.
TEST(Program, KeepsTheNewFileWhoseNameDiffersFromAnOlderOneOnlyInCase) {
    struct Case {
        const char* what;
        std::string older;      // the older version's file, in the folder
        std::string newest;     // the newest version's file name in the catalogue
        std::string served_as;  // the name the file host gives it, when it names it
    };
    const std::vector<Case> cases = {
        {"older in upper case", "Mod-1.0.jar", "mod-1.0.jar", ""},
        {"newest in upper case", "mod-1.0.jar", "Mod-1.0.jar", ""},
        {"named by Content-Disposition", "mod-1.0.jar", "cmod-2.jar", "MOD-1.0.jar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaseFoldingDir dir;
        if (!dir.skipped.empty()) {
            GTEST_SKIP() << dir.skipped;
        }
        FakeModrinth catalogue;
        catalogue.project("cmod",
                          {version_json("Cmod 2", c.newest), version_json("Cmod 1", c.older)});
        if (!c.served_as.empty()) {
            catalogue.serve_as(c.newest, c.served_as);
        }
        catalogue.start();
        write_one_list(dir.path(), "client", R"("client":["cmod"])");
        const std::string wanted = file_content(c.newest);
        write_file(dir.path() / "mods" / c.older, wanted.substr(0, wanted.size() / 2));

        const RunResult result = run_morvane(dir.path(), catalogue);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out,
                  "list.json\n[cmod]\ncmod\n\nSearching for cmod L V\n"
                  "Cmod 1 is not most recent version. Updating...\n\nDownloading Cmod 2 ...\n"
                  "File saved as " +
                      c.newest + "\n[]\n\n\nDone.\n");
        EXPECT_EQ(result.err, "");
        const auto names = list_dir(dir.path() / "mods");
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(lower(names[0]), lower(c.older));
        EXPECT_EQ(read_file(dir.path() / "mods" / names[0]), wanted);
        for (const auto& request : catalogue.cdn.requests()) {
            EXPECT_EQ(request.headers.count("Range"), 0u) << request.target;
        }
    }
}

}  // namespace
}  // namespace morvane
