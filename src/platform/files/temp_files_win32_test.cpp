// Temporary files on Windows: locks that other copies see, files moved into place or removed
// while still open and locked, and abandoned files told from ones in use.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/files/file_io.hpp"
#include "platform/files/files.hpp"
#include "platform/files/temp_files.hpp"
#include "platform/hashing.hpp"
#include "temp_dir.hpp"

namespace morvane::platform {
namespace {

namespace fs = std::filesystem;
using morvane_test::list_dir;
using morvane_test::read_file;
using morvane_test::TempDir;
using morvane_test::write_file;

bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(TempFilesWin32, RemovesAbandonedFilesButNotOnesInUse) {
    TempDir dir;
    const std::vector<std::string> abandoned = {".new.jar.0123abcd.part", ".old.jar.89abcdef.part"};
    const std::vector<std::string> others = {".mod.jar.0123ABCD.part", ".mod.jar.part",
                                             "mod.jar.0123abcd.part", "old.jar"};
    const std::string in_use = ".mod.jar.fedcba98.part";
    for (const auto& name : abandoned) {
        write_file(dir.path() / name, "left behind");
    }
    for (const auto& name : others) {
        write_file(dir.path() / name, "not ours");
    }
    write_file(dir.path() / in_use, "being written");
    auto holder = files::File::open_read(dir.path() / in_use);
    ASSERT_TRUE(holder.has_value()) << holder.error().text;
    ASSERT_TRUE(holder->try_lock());
    // A file this process writes is in use too.
    auto writing = temp_files::TempFile::create(dir.path(), "w.jar");
    ASSERT_TRUE(writing.has_value()) << writing.error().text;

    temp_files::remove_abandoned(dir.path());
    std::vector<std::string> left = others;
    left.push_back(in_use);
    left.push_back(files::utf8_name(writing->path().filename()));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(list_dir(dir.path()), left);
    EXPECT_EQ(read_file(dir.path() / in_use), "being written");
}

// Locks are held per open: a second open of the same file does not get the lock until the first
// lets go, and the locked file stays readable (its checksum is read through another handle).
TEST(TempFilesWin32, LockIsPerOpenAndLeavesTheDataReadable) {
    TempDir dir;
    auto temp = temp_files::TempFile::create(dir.path(), "a.jar");
    ASSERT_TRUE(temp.has_value()) << temp.error().text;
    ASSERT_TRUE(temp->file().write("abc"));
    auto other = files::File::open_read(temp->path());
    ASSERT_TRUE(other.has_value()) << other.error().text;
    EXPECT_FALSE(other->try_lock());
    EXPECT_EQ(files::read_whole(temp->path(), 100).value(), "abc");
    EXPECT_EQ(hashing::hash_file(hashing::Algorithm::sha1, temp->path()).value(),
              "a9993e364706816aba3e25717850c26c9cd0d89d");

    ASSERT_TRUE(temp->file().truncate());
    ASSERT_TRUE(temp->file().write("de"));
    EXPECT_EQ(files::read_whole(temp->path(), 100).value(), "de");
    ASSERT_TRUE(temp->file().close());
    EXPECT_TRUE(other->try_lock());
}

// The temporary file is moved over the destination while open and locked; one that is not
// committed goes with its object, open or not.
TEST(TempFilesWin32, CommitsOverAnExistingFileAndDiscardsTheRest) {
    TempDir dir;
    write_file(dir.path() / "a.jar", "old");
    {
        auto temp = temp_files::TempFile::create(dir.path(), "a.jar");
        ASSERT_TRUE(temp.has_value()) << temp.error().text;
        ASSERT_TRUE(temp->file().write("new"));
        EXPECT_TRUE(temp->file().is_at(temp->path()));
        EXPECT_FALSE(temp->file().is_at(dir.path() / "a.jar"));
        const auto committed = temp->commit(dir.path() / "a.jar");
        ASSERT_TRUE(committed) << committed.error().text;
        auto discarded = temp_files::TempFile::create(dir.path(), "b.jar");
        ASSERT_TRUE(discarded.has_value()) << discarded.error().text;
        EXPECT_EQ(list_dir(dir.path()).size(), 2u);
    }
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.jar"});
    EXPECT_EQ(read_file(dir.path() / "a.jar"), "new");
}

// A second create of one name is refused as a name in use; a file removed or moved while
// open is no longer at its path; what cannot be opened is named with the operation.
TEST(FileWin32, TellsItsPathAndNamesFailures) {
    TempDir dir;
    const fs::path path = dir.path() / "f";
    auto created = files::File::create_new(path);
    ASSERT_FALSE(created.error) << created.error->text;
    EXPECT_TRUE(created.file.is_at(path));
    ASSERT_TRUE(created.file.lock());

    const auto again = files::File::create_new(path);
    EXPECT_TRUE(again.name_taken);
    ASSERT_TRUE(again.error);
    EXPECT_EQ(again.error->text.rfind("create " + files::utf8_name(path) + ": ", 0), 0u)
        << again.error->text;

    EXPECT_TRUE(files::remove(path));
    // Wine keeps a removed file's name until its last handle goes and reports no pending removal
    // (Windows 10 and later remove the name at once, older ones refuse to open it).
    if (!under_wine()) {
        EXPECT_FALSE(created.file.is_at(path));
    }
    const auto reused = files::File::create_new(path);
    EXPECT_TRUE(reused.name_taken || !reused.error);

    const fs::path moved = dir.path() / "g";
    auto open = files::File::create_new(moved);
    ASSERT_FALSE(open.error) << open.error->text;
    EXPECT_TRUE(open.file.is_at(moved));
    ASSERT_TRUE(files::replace_file(moved, dir.path() / "h"));
    EXPECT_FALSE(open.file.is_at(moved));
    EXPECT_TRUE(open.file.is_at(dir.path() / "h"));

    const auto missing = files::File::create_new(dir.path() / "none" / "f");
    EXPECT_FALSE(missing.name_taken);
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->text.rfind("create " + files::utf8_name(dir.path() / "none"), 0), 0u)
        << missing.error->text;

    const auto absent = files::File::open_read(dir.path() / "absent");
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(
        absent.error().text.rfind("read " + files::utf8_name(dir.path() / "absent") + ": ", 0), 0u)
        << absent.error().text;
    const auto device = files::File::open_read("NUL");
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().text, "read NUL: not a regular file");
}

// The console's Ctrl-Break event, sent to a process group, removes the listed temporary files
// and ends the process as the event does (STATUS_CONTROL_C_EXIT). The process is the test helper
// beside this test, in a group of its own (where Ctrl-C is off, Ctrl-Break is not).
TEST(TempFilesWin32, AConsoleInterruptRemovesTheListedFilesAndEndsTheProcess) {
    std::wstring self(32768, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    const std::wstring helper =
        self.substr(0, self.find_last_of(L"\\/") + 1) + L"morvane_test_helper.exe";
    TempDir dir;
    const fs::path ready = dir.path() / "ready";
    fs::create_directory(dir.path() / "mods");
    std::wstring command = L"\"" + helper + L"\" interrupted \"" + (dir.path() / "mods").native() +
                           L"\" \"" + ready.native() + L"\"";
    // The event goes to processes that share this one's console; the test may have none (under
    // Wine with its output redirected).
    const bool own_console = GetConsoleWindow() == nullptr && AllocConsole();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(helper.c_str(), command.data(), nullptr, nullptr, FALSE,
                               CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process))
        << GetLastError();
    CloseHandle(process.hThread);
    for (int i = 0; i < 300 && !fs::exists(ready); ++i) {
        Sleep(100);
    }
    const std::string temp = read_file(ready);
    ASSERT_FALSE(temp.empty());
    EXPECT_TRUE(fs::exists(files::utf8_path(temp)));

    const BOOL sent = GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, process.dwProcessId);
    const DWORD waited = WaitForSingleObject(process.hProcess, 20'000);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5'000);
    }
    CloseHandle(process.hProcess);
    if (own_console) {
        FreeConsole();
    }
    if (under_wine() && (!sent || waited != WAIT_OBJECT_0)) {
        GTEST_SKIP() << "Wine did not deliver the console event (GenerateConsoleCtrlEvent "
                     << (sent ? "succeeded" : "failed") << ")";
    }
    ASSERT_TRUE(sent) << GetLastError();
    ASSERT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(status, static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
    EXPECT_FALSE(fs::exists(files::utf8_path(temp)));
}

}  // namespace
}  // namespace morvane::platform
