/*
 * Deletes, renames and compares files through POSIX calls and std::filesystem. Failures become
 * error texts at once, without a second attempt.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/files/files.hpp"

namespace morvane::platform::files {

Result<void> remove(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return make_error(ec.message());
    }
    return {};
}

// rename(2) replaces the destination atomically.
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        // Fetched before the message is put together, since the allocations and conversions there
        // may change errno.
        const std::string reason = std::generic_category().message(errno);
        return make_error("rename " + utf8_name(from) + " to " + utf8_name(to) + ": " + reason);
    }
    return {};
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat first {};
    struct stat second {};
    // Inode numbers are unique only within one device, so both fields must match. The && chain
    // stops at the first failed lstat, so the zeroed structs are never compared.
    return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace morvane::platform::files
