#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/files/files.hpp"
#include "platform/win32.hpp"

namespace morvane::platform::files {
namespace {

// The volume serial number and file index of the entry at a path (not what a link there points
// to), read through a handle that asks for nothing but attributes and shares everything.
std::optional<BY_HANDLE_FILE_INFORMATION> identity(const std::filesystem::path& path) {
    const HANDLE handle = CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const std::unique_ptr<void, decltype(&CloseHandle)> owner(handle, &CloseHandle);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        return std::nullopt;
    }
    return info;
}

// Right after a file is written, virus scanners, indexers and sync tools open it for a moment,
// and a rename or delete then fails with a sharing violation or access denied. Such a failure is
// tried again, after waits of 10 ms, 20 ms, 40 ms and so on up to 400 ms, until about 2 s have
// passed; the value is the last attempt's error code (ERROR_SUCCESS once one succeeds).
template <typename Attempt>
DWORD again_while_held(Attempt attempt) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
    std::chrono::milliseconds wait(10);
    for (;;) {
        const DWORD code = attempt();
        const Clock::time_point now = Clock::now();
        if ((code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) || now >= deadline) {
            return code;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(wait, deadline - now));
        wait = std::min(wait * 2, std::chrono::milliseconds(400));
    }
}

}  // namespace

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto first = identity(a);
    const auto second = identity(b);
    return first && second && first->dwVolumeSerialNumber == second->dwVolumeSerialNumber &&
           first->nFileIndexHigh == second->nFileIndexHigh &&
           first->nFileIndexLow == second->nFileIndexLow;
}

Result<void> remove(const std::filesystem::path& path) {
    const DWORD code = again_while_held([&]() -> DWORD {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        const bool folder =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            (folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str()))) {
            return ERROR_SUCCESS;
        }
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS
                                                                              : error;
    });
    if (code != ERROR_SUCCESS) {
        return make_error(win32::file_error_text(code));
    }
    return {};
}

// Within one volume MoveFileExW replaces the destination by renaming, in one step; the
// write-through flag returns only once the change is on disk.
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    const DWORD code = again_while_held([&]() -> DWORD {
        return MoveFileExW(from.c_str(), to.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? ERROR_SUCCESS
                   : GetLastError();
    });
    if (code != ERROR_SUCCESS) {
        const std::string reason = win32::file_error_text(code);
        return make_error("rename " + utf8_name(from) + " to " + utf8_name(to) + ": " + reason);
    }
    return {};
}

}  // namespace morvane::platform::files
