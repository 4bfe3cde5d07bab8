// Windows variant of the file handle: CreateFileW, ReadFile, WriteFile, LockFileEx. The handle is
// kept as a C runtime descriptor (_open_osfhandle), which owns it and closes it with _close.
//
// Every open shares reading, writing and deleting, so that a temporary file can be moved into
// place or removed while it is still open (and locked) here, as on POSIX systems.
//
// Byte-range locks are mandatory on Windows: a locked range cannot be read or written through
// any other handle. The advisory lock is therefore one byte far past the end of any real file,
// which two handles still cannot hold at once, while the data stays readable: the program checks
// a temporary file's checksum through a second handle while the writer holds the lock.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <utility>

#include "platform/files/file_io.hpp"
#include "platform/files/files.hpp"
#include "platform/win32.hpp"

namespace morvane::platform::files {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The locked byte: 2^62, far beyond any file, and a positive offset for every file system.
constexpr DWORD kLockOffsetHigh = 0x40000000;
constexpr DWORD kLockOffsetLow = 0;
// The most one ReadFile or WriteFile call is given.
constexpr std::size_t kMaxTransfer = 1u << 30;

Error failure(const char* operation, const std::filesystem::path& path, const std::string& reason) {
    return make_error(std::string(operation) + " " + utf8_name(path) + ": " + reason);
}

Error failure(const char* operation, const std::filesystem::path& path, DWORD code) {
    Error error = failure(operation, path, win32::file_error_text(code));
    if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) {
        error.kind = ErrorKind::no_space;
    }
    return error;
}

HANDLE handle_of(int descriptor) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
}

// Hands an open handle to the C runtime; closes it when there is no descriptor for it.
int adopt(HANDLE handle, int flags) {
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(handle);
    }
    return descriptor;
}

OVERLAPPED lock_position() {
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    return at;
}

}  // namespace

File::~File() {
    if (descriptor_ >= 0) {
        _close(descriptor_);
    }
}

File::File(File&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) {
            _close(descriptor_);
        }
        descriptor_ = std::exchange(other.descriptor_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

Result<File> File::open_read(const std::filesystem::path& path) {
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return failure("read", path, GetLastError());
    }
    // A pipe, the console or another device could keep a read waiting for ever.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return failure("read", path, std::string("not a regular file"));
    }
    const int descriptor = adopt(handle, _O_RDONLY);
    if (descriptor < 0) {
        return failure("read", path, std::string("too many open files"));
    }
    return File(descriptor, path);
}

File::Created File::create_new(const std::filesystem::path& path) {
    Created created;
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // A file removed while still open elsewhere keeps its name until the last handle goes,
        // and creating that name is then denied: the name is taken too.
        created.name_taken = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ||
                             (code == ERROR_ACCESS_DENIED &&
                              (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ||
                               GetLastError() == ERROR_ACCESS_DENIED));
        created.error = failure("create", path, code);
        return created;
    }
    const int descriptor = adopt(handle, 0);
    if (descriptor < 0) {
        DeleteFileW(path.c_str());
        created.error = failure("create", path, std::string("too many open files"));
        return created;
    }
    created.file = File(descriptor, path);
    return created;
}

Result<std::size_t> File::read(char* buffer, std::size_t size) {
    DWORD got = 0;
    if (!ReadFile(handle_of(descriptor_), buffer, static_cast<DWORD>(std::min(size, kMaxTransfer)),
                  &got, nullptr)) {
        const DWORD code = GetLastError();
        if (code != ERROR_HANDLE_EOF && code != ERROR_BROKEN_PIPE) {
            return failure("read", path_, code);
        }
        return std::size_t{0};  // the end
    }
    return std::size_t{got};
}

Result<void> File::write(std::string_view bytes) {
    const HANDLE handle = handle_of(descriptor_);
    while (!bytes.empty()) {
        DWORD put = 0;
        if (!WriteFile(handle, bytes.data(),
                       static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer)), &put, nullptr)) {
            return failure("write", path_, GetLastError());
        }
        if (put == 0) {
            return failure("write", path_, std::string("nothing was written"));
        }
        bytes.remove_prefix(put);
    }
    return {};
}

Result<void> File::truncate() {
    const HANDLE handle = handle_of(descriptor_);
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) {
        return failure("truncate", path_, GetLastError());
    }
    return {};
}

bool File::lock() {
    OVERLAPPED at = lock_position();
    return LockFileEx(handle_of(descriptor_), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
}

bool File::try_lock() {
    OVERLAPPED at = lock_position();
    return LockFileEx(handle_of(descriptor_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                      0, 1, 0, &at) != 0;
}

bool File::is_at(const std::filesystem::path& path) const {
    const HANDLE handle = handle_of(descriptor_);
    // Removed while open elsewhere: the name may stay until the last handle goes.
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) &&
        standard.DeletePending) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION open_file{};
    if (!GetFileInformationByHandle(handle, &open_file)) {
        return false;
    }
    // The entry itself, not what a link there points to.
    const HANDLE named =
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION entry{};
    const bool known = GetFileInformationByHandle(named, &entry) != 0;
    CloseHandle(named);
    // Wine gives an open file moved since it was opened the volume serial number 0.
    const bool same_volume = open_file.dwVolumeSerialNumber == entry.dwVolumeSerialNumber ||
                             open_file.dwVolumeSerialNumber == 0;
    return known && same_volume && open_file.nFileIndexHigh == entry.nFileIndexHigh &&
           open_file.nFileIndexLow == entry.nFileIndexLow;
}

Result<void> File::close() {
    if (descriptor_ < 0) {
        return {};
    }
    // The descriptor is gone after _close whatever it returns.
    if (_close(std::exchange(descriptor_, -1)) != 0) {
        return failure("close", path_, GetLastError());
    }
    return {};
}

}  // namespace morvane::platform::files
