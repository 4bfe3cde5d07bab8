// Inside the temporary-file piece: the list of files an interrupt removes, shared by the
// portable registration (temp_files.cpp) and the platform's handler (temp_files_posix.cpp,
// temp_files_win32.cpp). Fixed slots of native paths, which a signal or console handler reads
// without allocating or locking. Not for use outside temp_files.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>

namespace morvane::platform::temp_files::slots {

using Char = std::filesystem::path::value_type;

constexpr int kSlots = 64;
constexpr std::size_t kPathUnits = 4096 / sizeof(Char);  // with the terminating NUL: 4 KiB

enum State : int { kFree, kFilling, kListed };

struct Slot {
    std::atomic<int> state{kFree};
    Char path[kPathUnits];
};

static_assert(std::atomic<int>::is_always_lock_free, "an interrupt handler reads the states");

extern Slot table[kSlots];

// The form in which the platform's handler removes a file: absolute, native, and on Windows
// with the long-path prefix where it needs one.
std::filesystem::path::string_type listed_form(const std::filesystem::path& path);

}  // namespace morvane::platform::temp_files::slots
