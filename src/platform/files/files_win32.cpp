#include <windows.h>

#include <string>

#include "platform/files/files.hpp"
#include "platform/win32.hpp"

namespace morvane::platform::files {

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
