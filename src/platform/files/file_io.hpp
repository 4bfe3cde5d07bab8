// Reading and writing files through an owned operating-system descriptor, with error texts that
// name the operation, the path and the system's reason ("write mods/.a.jar.1f2e3d4c.part: No
// space left on device").
//
// The descriptor is closed when the `File` goes; nothing is buffered here, every write is handed
// to the system at once. Advisory locks are whole-file and exclusive; they last until the
// descriptor is closed and are held per open (a second open of the same file, even in the same
// process, does not get the lock while the first holds it).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"

namespace morvane::platform::files {

// The system's text for an error number (errno), e.g. "No such file or directory"; for 0 (a C
// library call that failed without saying why), "input/output error".
std::string error_text(int code);

class File {
  public:
    File() = default;  // closed
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens an existing file for reading. A FIFO or device is not waited on. The error is
    // "read <path>: <reason>".
    static Result<File> open_read(const std::filesystem::path& path);

    // Creates a file that must not exist yet, for writing (read and write permission for all,
    // before the process's file-creation mask). `name_taken` tells a name already in use from
    // other failures; the error is "create <path>: <reason>" in both cases.
    struct Created;
    static Created create_new(const std::filesystem::path& path);

    bool is_open() const { return descriptor_ >= 0; }
    const std::filesystem::path& path() const { return path_; }

    // Reads up to `size` bytes; the value 0 means the end of the file. "read <path>: <reason>".
    Result<std::size_t> read(char* buffer, std::size_t size);
    // Writes all of `bytes`. "write <path>: <reason>".
    Result<void> write(std::string_view bytes);
    // Empties the file; the next write goes to its start. "truncate <path>: <reason>".
    Result<void> truncate();

    // Takes the exclusive lock, waiting for another holder to let go; false when locks are not
    // available on this file.
    bool lock();
    // Takes the exclusive lock if nobody holds it; false when somebody does (or locks fail).
    bool try_lock();
    // Whether `path` still names this open file (it was not removed or replaced meanwhile).
    bool is_at(const std::filesystem::path& path) const;

    // Closes the descriptor; a failure there is reported as "close <path>: <reason>".
    Result<void> close();

  private:
    File(int descriptor, std::filesystem::path path)
        : descriptor_(descriptor), path_(std::move(path)) {}

    int descriptor_ = -1;  // a POSIX descriptor, or a C runtime one where that is the platform's
    std::filesystem::path path_;
};

struct File::Created {
    File file;  // open for writing when there is no error
    bool name_taken = false;
    std::optional<Error> error;
};

}  // namespace morvane::platform::files
