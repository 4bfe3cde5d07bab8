#include <windows.h>

#include <string>

#include "platform/files/file_times.hpp"
#include "platform/files/files.hpp"
#include "platform/win32.hpp"

namespace morvane::platform::files {
namespace {

// Closes the handle on every return after the open, once the returned error has been built from
// GetLastError.
struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() { CloseHandle(handle); }
};

}  // namespace

Result<void> set_file_times(const std::filesystem::path& path,
                            std::chrono::system_clock::time_point moment) {
    using namespace std::chrono;
    auto fail = [&](DWORD code) {
        return make_error("set times of " + utf8_name(path) + ": " + win32::file_error_text(code));
    };
    // FILETIME counts 100 ns intervals since 1601-01-01; the Unix epoch is 11644473600 s later.
    const auto since_epoch =
        duration_cast<duration<long long, std::ratio<1, 10'000'000>>>(moment.time_since_epoch());
    const long long ticks = since_epoch.count() + 116444736000000000LL;
    if (ticks < 0) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    FILETIME stamp;
    stamp.dwLowDateTime =
        static_cast<DWORD>(static_cast<unsigned long long>(ticks) & 0xffffffffULL);
    stamp.dwHighDateTime = static_cast<DWORD>(static_cast<unsigned long long>(ticks) >> 32);
    const HANDLE handle = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return fail(GetLastError());
    }
    HandleCloser closer{handle};
    if (!SetFileTime(handle, nullptr, &stamp, &stamp)) {
        return fail(GetLastError());
    }
    return {};
}

}  // namespace morvane::platform::files
