// Small portable file helpers. Texts are UTF-8; paths are made from them without the platform's
// narrow code page getting in the way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace morvane::platform::files {

std::filesystem::path utf8_path(std::string_view text);
std::string utf8_name(const std::filesystem::path& path);

// The whole content of a file; nullopt when it cannot be read.
std::optional<std::string> read_whole(const std::filesystem::path& path);

// The names of a folder's entries (files and folders alike), sorted by byte order; empty when
// the folder is missing or unreadable.
std::vector<std::string> list_sorted(const std::filesystem::path& folder);

// Moves the file `from` to `to` (in the same folder) in one step, replacing a file of that name:
// a reader finds either the old file or the new one, never none. The error names both paths:
// "rename <from> to <to>: <reason>".
std::optional<Error> replace_file(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

}  // namespace morvane::platform::files
