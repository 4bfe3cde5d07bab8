// Path forms of POSIX systems: "C:\lists\a.json" is a file name in the working folder, and
// "C:/lists/a.json" a path below a folder named "C:".

#include <gtest/gtest.h>

#include <fstream>

#include "platform/files/files.hpp"
#include "temp_dir.hpp"

namespace morvane::platform::files {
namespace {

TEST(FilesPosix, DriveLetterPathsAreRelative) {
    morvane_test::TempDir dir;
    morvane_test::ChangeDir here(dir.path());
    std::ofstream("C:\\lists\\a.json", std::ios::binary) << "[1]";
    std::filesystem::create_directories("C:/lists");
    std::ofstream("C:/lists/a.json", std::ios::binary) << "[2]";
    EXPECT_EQ(read_whole(utf8_path("C:\\lists\\a.json"), 1024).value(), "[1]");
    EXPECT_EQ(read_whole(utf8_path("C:/lists/a.json"), 1024).value(), "[2]");
    EXPECT_EQ(list_sorted("."), (std::vector<std::string>{"C:", "C:\\lists\\a.json"}));
}

}  // namespace
}  // namespace morvane::platform::files
