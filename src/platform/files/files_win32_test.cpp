// Path forms of Windows: a mod list source such as "C:\lists\a.json" or "C:/lists/a.json" is an
// absolute path there.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/files/files.hpp"
#include "platform/win32.hpp"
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

// A write, rename or delete that an antivirus stops says so, with the file its operation names.
TEST(FilesWin32, AFileAnAntivirusStoppedIsSaidToBeSo) {
    struct Case {
        unsigned long code;
        const char* says;
    };
    const Case cases[] = {
        {225, "Windows Security (or another antivirus) blocked the file as a threat (error 225)"},
        {226, "Windows Security (or another antivirus) removed the file as a threat (error 226)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(win32::file_error_text(c.code).rfind(c.says, 0), 0u)
            << win32::file_error_text(c.code);
    }
    // Other codes keep the system's words.
    EXPECT_EQ(win32::file_error_text(5), win32::error_text(5));
}

}  // namespace
}  // namespace morvane::platform::files
