/*
 * Stamps one moment onto an existing file as both its access and its modification time, through
 * SetFileTime on Windows and utimensat elsewhere. Either branch converts the time point into the
 * system's own units, makes the call and turns a failure into an error that names the path;
 * nullopt means success.
 */
#include "platform/file_times.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/file_io.hpp"
#include "platform/files.hpp"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace morvane::platform::files {

std::optional<Error> set_file_times(const std::filesystem::path& path,
                                    std::chrono::system_clock::time_point moment) {
    using namespace std::chrono;
    auto fail = [&](const std::string& reason) {
        return make_error("set times of " + utf8_name(path) + ": " + reason);
    };
#ifdef _WIN32
    // FILETIME counts 100 ns intervals since 1601-01-01; the Unix epoch is 11644473600 s later.
    const auto since_epoch =
        duration_cast<duration<long long, std::ratio<1, 10'000'000>>>(moment.time_since_epoch());
    // The Unix epoch itself becomes 116444736000000000, and each second after it adds 10000000.
    const unsigned long long ticks =
        static_cast<unsigned long long>(since_epoch.count() + 116444736000000000LL);
    FILETIME stamp;
    stamp.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffULL);
    stamp.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    // FILE_FLAG_BACKUP_SEMANTICS lets the call open a folder too, and OPEN_EXISTING keeps it from
    // creating a file.
    HANDLE handle = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return fail(std::system_category().message(static_cast<int>(GetLastError())));
    }
    const BOOL done = SetFileTime(handle, nullptr, &stamp, &stamp);
    // Read before CloseHandle, which may replace the thread's last error.
    const DWORD code = GetLastError();
    CloseHandle(handle);
    if (!done) {
        return fail(std::system_category().message(static_cast<int>(code)));
    }
    return std::nullopt;
#else
    const auto since_epoch = duration_cast<nanoseconds>(moment.time_since_epoch());
    // Rounding down keeps the remainder between 0 and 999999999 before 1970 too: -1.5 s becomes -2
    // s plus 500000000 ns.
    const auto whole = floor<seconds>(since_epoch);
    struct timespec stamp {};
    stamp.tv_sec = static_cast<time_t>(whole.count());
    stamp.tv_nsec = static_cast<long>((since_epoch - whole).count());
    const struct timespec times[2] = {stamp, stamp};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        return fail(error_text(errno));
    }
    return std::nullopt;
#endif
}

}  // namespace morvane::platform::files
