// Whole-program runs where the file system has its say: a mods folder that folds letter case
// (the Windows program under Wine, which folds case as Windows does, and the Linux program on a
// FAT image mounted with fusefat), and files another Windows program holds for a moment.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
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
using morvane_test::HeldFile;
using morvane_test::list_dir;
using morvane_test::read_file;
using morvane_test::run_morvane;
using morvane_test::RunResult;
using morvane_test::TempDir;
using morvane_test::unstamped_lines;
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
                  "list.json\n[cmod]\ncmod\n\nSearching for cmod l V\n"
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

// A file another program holds for a moment, as a virus scanner does right after it is written:
// the move of the new file over it and the deletion of an older version's file are tried again
// for about 2 s. Held for 300 ms (from the program's first request for the file on), both
// succeed; held for 10 s, the move ends the run with the fatal line and the deletion leaves the
// warning, and the older file stays as it was.
TEST(Program, WaitsOutAFileHeldForAMoment) {
    if (!morvane_test::windows_build_under_wine()) {
        GTEST_SKIP() << "only on Windows does a file that another program holds open stay";
    }
    const std::string start =
        "list.json\n[alpha]\nalpha\n\nSearching for alpha l V\n"
        "Alpha 1 is not most recent version. Updating...\n\nDownloading Alpha 2 ...\n";
    const std::string saved = "File saved as alpha-2.jar\n[]\n\n\nDone.\n";
    struct Case {
        const char* what;
        bool saved_over_older;  // the file host names the new file like the older one
        int hold_ms;
        int status;
        std::string out;
        std::string err_start;  // of the one line on standard error, when there is one
        std::vector<std::string> mods;
    };
    const std::vector<Case> cases = {
        {.what = "a move over a file held briefly",
         .saved_over_older = true,
         .hold_ms = 300,
         .status = 0,
         .out = start + saved,
         .err_start = "",
         .mods = {"alpha-1.jar"}},
        {.what = "a move over a file held long",
         .saved_over_older = true,
         .hold_ms = 10000,
         .status = 1,
         .out = start,
         .err_start = "rename ",
         .mods = {"alpha-1.jar"}},
        {.what = "a deletion of a file held briefly",
         .saved_over_older = false,
         .hold_ms = 300,
         .status = 0,
         .out = start + saved,
         .err_start = "",
         .mods = {"alpha-2.jar"}},
        {.what = "a deletion of a file held long",
         .saved_over_older = false,
         .hold_ms = 10000,
         .status = 0,
         .out = start + saved,
         .err_start = "warning: mods/alpha-1.jar: not deleted: ",
         .mods = {"alpha-1.jar", "alpha-2.jar"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        FakeModrinth catalogue;
        catalogue.project("alpha", {version_json("Alpha 2", "alpha-2.jar"),
                                    version_json("Alpha 1", "alpha-1.jar")});
        if (c.saved_over_older) {
            catalogue.serve_as("alpha-2.jar", "alpha-1.jar");
        }
        write_one_list(dir.path(), "client", R"("client":["alpha"])");
        const auto older = dir.path() / "mods" / "alpha-1.jar";
        write_file(older, "old");
        HeldFile holder(older, c.hold_ms);
        ASSERT_TRUE(holder.held());
        catalogue.before_answer("alpha-2.jar", [&holder] { holder.count_down(); });
        catalogue.start();

        const auto began = std::chrono::steady_clock::now();
        const RunResult result = run_morvane(dir.path(), catalogue);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        const auto err = unstamped_lines(result.err);
        if (c.err_start.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            ASSERT_EQ(err.size(), 1u) << result.err;
            EXPECT_EQ(err[0].rfind(c.err_start, 0), 0u) << err[0];
            EXPECT_GT(err[0].size(), c.err_start.size()) << err[0];
            // Tried again for about 2 s before giving up.
            EXPECT_GE(took, std::chrono::seconds(2));
        }
        EXPECT_EQ(list_dir(dir.path() / "mods"), c.mods);
        if (c.mods.size() == 2 || c.status != 0) {
            EXPECT_EQ(read_file(older), "old");
        } else if (c.saved_over_older) {
            EXPECT_EQ(read_file(older), file_content("alpha-2.jar"));
        }
    }
}

}  // namespace
}  // namespace morvane
