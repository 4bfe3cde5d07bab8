// The file helpers and the platform's file variants, with names beyond ASCII: on Windows they
// travel as UTF-16 to the system and must come back as the same UTF-8 bytes.

#include "platform/files/files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "platform/files/file_times.hpp"
#include "platform/hashing.hpp"
#include "temp_dir.hpp"

namespace morvane::platform::files {
namespace {

namespace fs = std::filesystem;
using morvane_test::TempDir;

void write_bytes(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

TEST(Files, ListsAFolderInByteOrderOfItsUtf8Names) {
    TempDir dir;
    // Byte order: upper case before lower case, and every non-ASCII name after both.
    const std::vector<std::string> names = {
        "\xE2\x82\xAC-euro.jar", "b2.jar", "\xC3\xA4-umlaut.jar", "B1.jar", "a b.jar", "z.jar"};
    for (const auto& name : names) {
        write_bytes(dir.path() / utf8_path(name), name);
    }
    fs::create_directory(dir.path() / utf8_path("\xC3\xA9t\xC3\xA9"));
    EXPECT_EQ(
        list_sorted(dir.path()),
        (std::vector<std::string>{"B1.jar", "a b.jar", "b2.jar", "z.jar", "\xC3\xA4-umlaut.jar",
                                  "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC-euro.jar"}));
    EXPECT_EQ(list_sorted(dir.path() / "missing"), std::vector<std::string>{});
}

// A whole file (of at most 1 MiB), or nothing when it cannot be read.
std::optional<std::string> read(const fs::path& path) {
    auto content = read_whole(path, 1 << 20);
    return content ? std::optional<std::string>(*content) : std::nullopt;
}

// One file to the file system whatever the names: a hard link is the file it links, and where
// the file system folds letter case (Windows, Wine) so is a name spelled otherwise, which the
// folder's entries still tell apart.
TEST(Files, TellsOneFileFromTwoByWhatTheFileSystemSays) {
    const std::string name = "M\xC3\xB6\x64-1.jar";        // "Möd-1.jar"
    const std::string other_case = "m\xC3\xB6\x44-1.JAR";  // "möD-1.JAR"
    TempDir dir;
    const fs::path file = dir.path() / utf8_path(name);
    const fs::path respelled = dir.path() / utf8_path(other_case);
    write_bytes(file, "a");
    write_bytes(dir.path() / "other.jar", "a");
    fs::create_hard_link(file, dir.path() / "link.jar");
    const bool folds_case = fs::exists(respelled);
    EXPECT_TRUE(same_file(file, file));
    EXPECT_TRUE(same_file(file, dir.path() / "link.jar"));
    EXPECT_FALSE(same_file(file, dir.path() / "other.jar"));
    EXPECT_FALSE(same_file(file, dir.path() / "missing.jar"));
    EXPECT_EQ(same_file(file, respelled), folds_case);
    EXPECT_TRUE(has_entry(dir.path(), name));
    EXPECT_FALSE(has_entry(dir.path(), other_case));
    EXPECT_FALSE(has_entry(dir.path() / "missing", name));
#ifdef _WIN32
    EXPECT_TRUE(folds_case);
#endif
}

TEST(Files, ReadsAndHashesFilesNamedInUtf8) {
    TempDir dir;
    const fs::path folder = dir.path() / utf8_path("\xC3\xA9t\xC3\xA9");
    fs::create_directory(folder);
    const fs::path file = folder / utf8_path("\xE6\x97\xA5\xE6\x9C\xAC.json");
    write_bytes(file, "abc\r\n\n");
    EXPECT_EQ(read(file), std::optional<std::string>("abc\r\n\n"));
    EXPECT_EQ(utf8_name(file.filename()), "\xE6\x97\xA5\xE6\x9C\xAC.json");
    EXPECT_EQ(read(folder), std::nullopt);
    EXPECT_EQ(read(folder / "missing.json"), std::nullopt);

    auto digest = hashing::hash_file(hashing::Algorithm::sha1, file);
    ASSERT_TRUE(digest) << digest.error().text;
    hashing::Hasher hasher(hashing::Algorithm::sha1);
    hasher.update("abc\r\n\n");
    EXPECT_EQ(*digest, hasher.hex_digest());
}

TEST(Files, ReplaceFileMovesOverAnExistingFile) {
    TempDir dir;
    const fs::path part = dir.path() / utf8_path(
                                           ".m\xC3\xB6"
                                           "d.jar.1234.part");
    const fs::path target = dir.path() / utf8_path(
                                             "m\xC3\xB6"
                                             "d.jar");
    write_bytes(part, "new");
    write_bytes(target, "old content");
    EXPECT_TRUE(replace_file(part, target));
    EXPECT_EQ(read(target), std::optional<std::string>("new"));
    EXPECT_FALSE(fs::exists(part));

    // Moving into an absent name works as well.
    write_bytes(part, "newer");
    fs::remove(target);
    EXPECT_TRUE(replace_file(part, target));
    EXPECT_EQ(read(target), std::optional<std::string>("newer"));

    auto moved = replace_file(part, target);
    ASSERT_FALSE(moved);
    const std::string prefix = "rename " + utf8_name(part) + " to " + utf8_name(target) + ": ";
    EXPECT_EQ(moved.error().text.substr(0, prefix.size()), prefix);
    EXPECT_GT(moved.error().text.size(), prefix.size());
    EXPECT_EQ(read(target), std::optional<std::string>("newer"));
}

TEST(Files, SetsAccessAndModificationTimes) {
    TempDir dir;
    const fs::path file = dir.path() / utf8_path("\xC3\xA9.jar");
    write_bytes(file, "x");
    // Sun, 06 Nov 1994 08:49:37 GMT, and one beyond 32-bit time (2100-01-01).
    for (const long long seconds : {784111777LL, 4102444800LL}) {
        SCOPED_TRACE(seconds);
        const std::chrono::system_clock::time_point moment{std::chrono::seconds(seconds)};
        ASSERT_TRUE(set_file_times(file, moment));
        const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(file));
        EXPECT_EQ(
            std::chrono::duration_cast<std::chrono::seconds>(written.time_since_epoch()).count(),
            seconds);
    }
    auto set = set_file_times(dir.path() / "missing.jar", std::chrono::system_clock::now());
    ASSERT_FALSE(set);
    const std::string prefix = "set times of " + utf8_name(dir.path() / "missing.jar") + ": ";
    EXPECT_EQ(set.error().text.substr(0, prefix.size()), prefix);
    EXPECT_GT(set.error().text.size(), prefix.size());
}

}  // namespace
}  // namespace morvane::platform::files
