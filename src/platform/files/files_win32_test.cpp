// Path forms of Windows: a mod list source such as "C:\lists\a.json" or "C:/lists/a.json" is an
// absolute path there.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/files/files.hpp"
#include "temp_dir.hpp"

namespace morvane::platform::files {
namespace {

TEST(FilesWin32, ReadsDriveLetterPathsWithEitherSeparator) {
    morvane_test::TempDir dir;
    const auto folder = dir.path() / utf8_path("l\xC3\xAFsts");
    std::filesystem::create_directory(folder);
    std::ofstream(folder / "a.json", std::ios::binary) << "[1]";

    const std::string absolute = utf8_name(std::filesystem::absolute(folder / "a.json"));
    ASSERT_EQ(absolute.substr(1, 2), ":\\") << absolute;
    std::string forward = absolute;
    for (char& c : forward) {
        c = c == '\\' ? '/' : c;
    }
    for (const std::string& path : {absolute, forward, "\\\\?\\" + absolute}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(read_whole(utf8_path(path), 1024).value(), "[1]");
    }
    EXPECT_EQ(list_sorted(utf8_path(forward.substr(0, forward.size() - 7))),
              std::vector<std::string>{"a.json"});
}

}  // namespace
}  // namespace morvane::platform::files
