// POSIX variant of the file handle: open(2), read(2), write(2), flock(2).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files/file_io.hpp"
#include "platform/files/files.hpp"

namespace morvane::platform::files {
namespace {

// A full disk or an exhausted quota gets its own error kind, so that a caller can tell it from the
// other failures, which all count as permanent.
Error failure(const char* operation, const std::filesystem::path& path, int code) {
    return make_error(
        std::string(operation) + " " + utf8_name(path) + ": " + error_text(code),
        code == ENOSPC || code == EDQUOT ? ErrorKind::no_space : ErrorKind::permanent);
}

}  // namespace

File::~File() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

// The source is left at -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
File::File(File&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far would leak if it were overwritten unclosed; closing it also
        // releases its lock.
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        descriptor_ = std::exchange(other.descriptor_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

Result<File> File::open_read(const std::filesystem::path& path) {
    int descriptor;
    do {
        // O_NONBLOCK keeps the open from waiting for a FIFO's writer, and O_CLOEXEC keeps the
        // descriptor out of programs this process executes.
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return failure("read", path, errno);
    }
    return File(descriptor, path);
}

File::Created File::create_new(const std::filesystem::path& path) {
    Created created;
    int descriptor;
    do {
        // O_EXCL makes the check and the creation one step: of two processes creating the same
        // name, only one succeeds. A symbolic link at that name also counts as taken.
        descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        // Saved at once, because later library calls may change errno.
        const int code = errno;
        created.name_taken = code == EEXIST;
        created.error = failure("create", path, code);
        return created;
    }
    created.file = File(descriptor, path);
    return created;
}

Result<std::size_t> File::read(char* buffer, std::size_t size) {
    for (;;) {
        // A short read is passed on as it is, so a caller that wants more has to call again until
        // it gets 0.
        const ssize_t got = ::read(descriptor_, buffer, size);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            return failure("read", path_, errno);
        }
    }
}

Result<void> File::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(descriptor_, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failure("write", path_, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

Result<void> File::truncate() {
    if (::ftruncate(descriptor_, 0) != 0 || ::lseek(descriptor_, 0, SEEK_SET) != 0) {
        return failure("truncate", path_, errno);
    }
    return {};
}

bool File::lock() {
    int done;
    do {
        done = ::flock(descriptor_, LOCK_EX);
    } while (done != 0 && errno == EINTR);
    return done == 0;
}

bool File::try_lock() {
    // Not repeated after a failure: a lock held elsewhere and any other error both give false.
    return ::flock(descriptor_, LOCK_EX | LOCK_NB) == 0;
}

bool File::is_at(const std::filesystem::path& path) const {
    struct stat open_file {};
    struct stat named {};
    // lstat looks at the entry itself, so a symbolic link to the open file does not match. Inode
    // numbers are unique only within one device, hence both are compared.
    if (::fstat(descriptor_, &open_file) != 0 || ::lstat(path.c_str(), &named) != 0) {
        return false;
    }
    return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

Result<void> File::close() {
    if (descriptor_ < 0) {
        return {};
    }
    // The descriptor is gone after close(2) whatever it returns, EINTR included.
    const int done = ::close(std::exchange(descriptor_, -1));
    if (done != 0 && errno != EINTR) {
        return failure("close", path_, errno);
    }
    return {};
}

}  // namespace morvane::platform::files
