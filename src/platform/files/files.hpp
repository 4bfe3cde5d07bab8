// Small portable file helpers. Texts are UTF-8; paths are made from them without the platform's
// narrow code page getting in the way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace morvane::platform::files {

std::filesystem::path utf8_path(std::string_view text);
std::string utf8_name(const std::filesystem::path& path);

// The whole content of a regular file (a link to one counts), read up to `max_bytes`. Fails with
// "read <path>: <reason>" when the path holds a NUL byte, names nothing or something other than a
// regular file (a folder, a FIFO, a device), cannot be opened or read, or when the file is larger
// than `max_bytes` ("larger than N bytes"); nothing of the content is returned then.
Result<std::string> read_whole(const std::filesystem::path& path, std::uint64_t max_bytes);

// True when nothing at all stands at the path, not even a broken link.
bool missing(const std::filesystem::path& path);

// Deletes a file (or an empty folder). A path where nothing stands counts as success; any other
// failure is an error whose text is the reason alone, for the caller to name the file as it calls
// it. On Windows a sharing violation or access denied (another program holding the file for a
// moment) is tried again for up to about 2 s first; so is the move of replace_file.
Result<void> remove(const std::filesystem::path& path);

// Whether the folder holds an entry spelled exactly `name`, byte for byte. Where the file system
// folds letter case, a path spelled otherwise opens that entry too; this tells the two apart.
bool has_entry(const std::filesystem::path& folder, const std::string& name);

// Whether two paths name one file as the file system sees it: the same device and inode number
// (on Windows, the same volume serial number and file index, read through handles). So are a
// hard link and its original, and two spellings of one name that differ only in letter case
// where the file system folds case. A link is not followed. False when either names nothing.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The names of a folder's entries (files and folders alike), sorted by byte order; empty when
// the folder is missing or unreadable.
std::vector<std::string> list_sorted(const std::filesystem::path& folder);

// The entry of a folder that comes first in byte order among those `wanted` takes; nullopt when
// none does or the folder is missing or unreadable. Holds one name at a time besides the answer.
std::optional<std::string> first_entry(const std::filesystem::path& folder,
                                       const std::function<bool(const std::string&)>& wanted);

// The working folder's absolute path, as the system writes it; empty when it cannot be told.
std::string working_folder();

// Moves the file `from` to `to` (in the same folder) in one step, replacing a file of that name:
// a reader finds either the old file or the new one, never none. The error names both paths:
// "rename <from> to <to>: <reason>".
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace morvane::platform::files
