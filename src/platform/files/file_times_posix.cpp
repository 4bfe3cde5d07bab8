#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/files/file_io.hpp"
#include "platform/files/file_times.hpp"
#include "platform/files/files.hpp"

namespace morvane::platform::files {

Result<void> set_file_times(const std::filesystem::path& path,
                            std::chrono::system_clock::time_point moment) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(moment.time_since_epoch());
    const auto whole = floor<seconds>(since_epoch);
    struct timespec stamp {};
    stamp.tv_sec = static_cast<time_t>(whole.count());
    stamp.tv_nsec = static_cast<long>((since_epoch - whole).count());
    const struct timespec times[2] = {stamp, stamp};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        return make_error("set times of " + utf8_name(path) + ": " + error_text(errno));
    }
    return {};
}

}  // namespace morvane::platform::files
