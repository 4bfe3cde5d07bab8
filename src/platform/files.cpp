/*
 * Converts between UTF-8 text and paths, reads a file whole and lists a folder. Reading reports
 * failure only as nullopt, without a reason.
 */
#include "platform/files.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace morvane::platform::files {

std::filesystem::path utf8_path(std::string_view text) {
    // A char8_t string tells the path constructor that the bytes are UTF-8.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_name(const std::filesystem::path& path) {
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::error_code ec;
    // On POSIX systems a folder may open as a stream and fail only when read.
    if (std::filesystem::is_directory(path, ec)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    // An empty file sets the fail bit on `content`, not on `in`, and so yields an empty string.
    content << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return content.str();
}

std::vector<std::string> list_sorted(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
        names.push_back(utf8_name(it->path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace morvane::platform::files
