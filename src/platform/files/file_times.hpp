// Setting a file's access and modification times (the one thing std::filesystem cannot do for
// the access time).
#pragma once

#include <chrono>
#include <filesystem>

#include "platform/result.hpp"

namespace morvane::platform::files {

// Sets both the access and the modification time of an existing file to `moment` (to the
// second or better). The error names the path: "set times of <path>: <reason>".
Result<void> set_file_times(const std::filesystem::path& path,
                            std::chrono::system_clock::time_point moment);

}  // namespace morvane::platform::files
