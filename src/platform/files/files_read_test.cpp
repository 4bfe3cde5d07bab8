/*
 * Checks reading, deleting and the test for absence against real entries in a temporary folder
 * that each test makes for itself. The reading test is a table in which each row gives a path, a
 * limit and the exact content or error text expected. The other two walk through a few states of a
 * path: present, gone, a folder with content, a broken link.
 */
#include "platform/files/files.hpp"

#include <gtest/gtest.h>

#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "loopback.hpp"

namespace morvane::platform::files {
namespace {

using morvane_test::TempDir;
using morvane_test::write_file;

TEST(ReadWhole, ReadsRegularFilesUpToTheLimitAndNamesThePathOnFailure) {
    TempDir dir;
    const auto at = [&](const std::string& name) { return dir.path() / utf8_path(name); };
    write_file(at("a.json"), "{\"a\":1}");
    write_file(at("empty"), "");
    write_file(at("caf\xc3\xa9.json"), "x");
    std::filesystem::create_directory(at("folder"));
    std::filesystem::create_symlink(at("a.json"), at("link.json"));
    // Joined by hand because the error texts hold the full path as utf8_name spells it.
    const std::string prefix = utf8_name(dir.path()) + "/";

    struct Case {
        std::filesystem::path path;
        std::uint64_t limit;
        std::string content;
        std::string error;  // empty: success
    };
    // The content is 7 bytes long, so limits 7 and 6 sit on either side of the boundary, and the
    // empty file passes even with limit 0. The explicit length 8 keeps the NUL and the x after it
    // in the string; cut at the NUL, the path would name the existing a.json.
    std::vector<Case> cases = {
        {.path = at("a.json"), .limit = 100, .content = "{\"a\":1}", .error = ""},
        {.path = at("a.json"), .limit = 7, .content = "{\"a\":1}", .error = ""},
        {.path = at("a.json"),
         .limit = 6,
         .content = "",
         .error = "read " + prefix + "a.json: larger than 6 bytes"},
        {.path = at("empty"), .limit = 0, .content = "", .error = ""},
        {.path = at("caf\xc3\xa9.json"), .limit = 10, .content = "x", .error = ""},
        {.path = at("link.json"), .limit = 100, .content = "{\"a\":1}", .error = ""},
        {.path = at("missing"),
         .limit = 100,
         .content = "",
         .error = "read " + prefix + "missing: No such file or directory"},
        {.path = at("folder"),
         .limit = 100,
         .content = "",
         .error = "read " + prefix + "folder: is a folder"},
        {.path = at(std::string("a.json\0x", 8)),
         .limit = 100,
         .content = "",
         .error = "read " + prefix + std::string("a.json\0x", 8) + ": the path holds a NUL byte"},
    };
#ifndef _WIN32
    // Nothing ever writes to this FIFO, so opening it for reading would hang the test; the row
    // passes only if the type is checked before the open.
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    cases.push_back({.path = at("fifo"),
                     .limit = 100,
                     .content = "",
                     .error = "read " + prefix + "fifo: not a regular file"});
    // Reading this device would overrun the limit with the first block, so the expected text also
    // shows that the type check comes before the size check.
    cases.push_back({.path = "/dev/zero",
                     .limit = 100,
                     .content = "",
                     .error = "read /dev/zero: not a regular file"});
#endif
    for (const auto& c : cases) {
        // PrintToString escapes the NUL byte in one of the paths, which keeps the trace readable.
        SCOPED_TRACE(testing::PrintToString(utf8_name(c.path)));
        const Result<std::string> read = read_whole(c.path, c.limit);
        // A failed read counts as empty content here, so it is the error comparison below that
        // tells it from an empty file.
        EXPECT_EQ(read ? *read : std::string(), c.content);
        EXPECT_EQ(read ? "" : read.error().text, c.error);
    }
}

TEST(Remove, DeletesAFileAndTakesAMissingOneForDone) {
    TempDir dir;
    write_file(dir.path() / "a.jar", "x");
    write_file(dir.path() / "full" / "b.jar", "x");
    // The qualifier is needed: the path argument also brings in std::filesystem::remove by
    // argument-dependent lookup, and a bare call would be ambiguous.
    EXPECT_TRUE(files::remove(dir.path() / "a.jar").has_value());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.jar"));
    EXPECT_TRUE(files::remove(dir.path() / "a.jar").has_value());
    // The folder still holds b.jar, so this deletion must fail and leave the content alone.
    const auto removed = files::remove(dir.path() / "full");
    ASSERT_FALSE(removed.has_value());
    // The reason alone: the caller names the file.
    EXPECT_EQ(removed.error().text, std::make_error_code(std::errc::directory_not_empty).message());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "full" / "b.jar"));
}

TEST(Missing, TellsNothingFromSomething) {
    TempDir dir;
    write_file(dir.path() / "a", "");
    // The target is never created, so the link is broken from the start; a check that followed it
    // would wrongly report that nothing is there.
    std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "broken");
    EXPECT_FALSE(missing(dir.path() / "a"));
    EXPECT_FALSE(missing(dir.path() / "broken"));
    EXPECT_FALSE(missing(dir.path()));
    EXPECT_TRUE(missing(dir.path() / "gone"));
}

}  // namespace
}  // namespace morvane::platform::files
