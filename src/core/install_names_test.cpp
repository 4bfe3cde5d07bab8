// A whole-program run with names beyond ASCII: the file's address goes out escaped, and the mods
// folder (UTF-16 names on Windows) is listed, compared, cleaned and filled under the same UTF-8
// bytes the catalogue gave.

#include <gtest/gtest.h>

#include "catalogue.hpp"
#include "platform/files/files.hpp"

namespace morvane {
namespace {

using morvane::platform::files::utf8_path;
using morvane_test::file_content;
using morvane_test::version_json;
using morvane_test::write_file;

TEST(ScenarioNames, InstallsAndReplacesFilesNamedBeyondAscii) {
    const std::string newest = "\xC3\xA4lpha-2 \xE2\x9C\x93.jar";  // "älpha-2 ✓.jar"
    const std::string older = "\xC3\xA4lpha-1.jar";
    morvane_test::FakeModrinth catalogue;
    catalogue.project(
        "alpha", {version_json("\xC3\x84lpha 2", newest), version_json("\xC3\x84lpha 1", older)});
    catalogue.start();
    morvane_test::TempDir dir;
    write_file(dir.path() / "morvane_conf.json", R"({"client_type":"client","mod_lists":["l)"
                                                 "\xC3\xAF"
                                                 R"(st.json"]})");
    write_file(dir.path() / utf8_path("l\xC3\xAFst.json"),
               R"({"client":["alpha"],"loader":"l","version":"V"})");
    write_file(dir.path() / "mods" / utf8_path(older), "old");
    write_file(dir.path() / "mods" / "other.jar", "kept");

    auto result = morvane_test::run_morvane(dir.path(), catalogue);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "l\xC3\xAFst.json\n[alpha]\nalpha\n\nSearching for alpha l V\n"
              "\xC3\x84lpha 1 is not most recent version. Updating...\n\n"
              "Downloading \xC3\x84lpha 2 ...\nFile saved as " +
                  newest + "\n[]\n\n\nDone.\n");
    EXPECT_EQ(morvane_test::list_dir(dir.path() / "mods"),
              (std::vector<std::string>{"other.jar", newest}));
    EXPECT_EQ(morvane_test::read_file(dir.path() / "mods" / utf8_path(newest)),
              file_content(newest));
    const auto seen = catalogue.cdn.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().target, "/data/%C3%A4lpha-2%20%E2%9C%93.jar");
}

}  // namespace
}  // namespace morvane
