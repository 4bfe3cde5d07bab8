// Temporary files of transfers in progress, and making sure they do not pile up.
//
// A temporary file is written beside the file it will become, under a name that never looks
// like a finished download: "." + the name (cut to 100 bytes) + "." + 8 lower-case hex digits +
// ".part". While it is written, its creator holds the file's exclusive advisory lock (see
// file_io.hpp), and its path is on a list that an interrupt empties:
//
//  - `remove_on_interrupt()`, called once by the program's entry, makes an interrupt (SIGINT,
//    SIGTERM, SIGHUP, and SIGPIPE from a write to a pipe nobody reads; the console's Ctrl-C and
//    close events where there are no signals, and a write to a closed pipe there) remove
//    every listed file and then end the process as the interrupt would have (default action,
//    same status). Interrupts the process was started ignoring stay ignored.
//  - `remove_abandoned(folder)` removes the temporary files in a folder whose lock can be taken:
//    ones that no running copy of the program is writing. Two copies working in one folder each
//    keep their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files/file_io.hpp"
#include "platform/result.hpp"

namespace morvane::platform::temp_files {

// The temporary file name for `name` with the tag `tag`.
std::string name_for(std::string_view name, std::uint32_t tag);
// Whether a file name is of the form `name_for` gives (for a non-empty name).
bool is_temp_name(std::string_view file_name);

// Installs the interrupt handling described above. Call once, early, from the entry.
void remove_on_interrupt();

// Called after a write to standard output or error failed: when the cause is a pipe whose reader
// has gone, ends the process as an interrupt does (on POSIX systems SIGPIPE has already done so,
// unless the process was started ignoring it; then this does nothing).
void end_if_pipe_closed();

// Removes the abandoned temporary files of `folder`; failures are ignored (the file stays).
void remove_abandoned(const std::filesystem::path& folder);

// Keeps a path on the list of files removed on an interrupt while it lives. The list has room
// for a few paths of up to 4 KiB; a path that does not fit is not listed.
class Registration {
  public:
    Registration() = default;
    explicit Registration(const std::filesystem::path& path);
    ~Registration();
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

  private:
    void release();
    int slot_ = -1;
};

// A temporary file being written: created exclusively, locked and registered. Unless it was
// committed, it is removed when the object goes.
class TempFile {
  public:
    TempFile() = default;
    ~TempFile();
    TempFile(TempFile&& other) noexcept = default;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // A new temporary file for `name` in `folder`. Errors: "create <path>: <reason>", or
    // "create a temporary file in <folder>: no free name".
    static Result<TempFile> create(const std::filesystem::path& folder, std::string_view name);

    const std::filesystem::path& path() const { return file_.path(); }
    files::File& file() { return file_; }

    // Moves the file over `destination` and lets go of it. "rename <path> to <destination>:
    // <reason>"; the file stays temporary then.
    Result<void> commit(const std::filesystem::path& destination);

  private:
    void discard();

    files::File file_;
    Registration registration_;
};

}  // namespace morvane::platform::temp_files
