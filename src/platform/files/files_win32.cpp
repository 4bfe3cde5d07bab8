#include <windows.h>

#include <memory>
#include <optional>
#include <string>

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

}  // namespace

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto first = identity(a);
    const auto second = identity(b);
    return first && second && first->dwVolumeSerialNumber == second->dwVolumeSerialNumber &&
           first->nFileIndexHigh == second->nFileIndexHigh &&
           first->nFileIndexLow == second->nFileIndexLow;
}

// Within one volume MoveFileExW replaces the destination by renaming, in one step; the
// write-through flag returns only once the change is on disk.
std::optional<Error> replace_file(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const std::string reason = win32::error_text(GetLastError());
        return make_error("rename " + utf8_name(from) + " to " + utf8_name(to) + ": " + reason);
    }
    return std::nullopt;
}

}  // namespace morvane::platform::files
