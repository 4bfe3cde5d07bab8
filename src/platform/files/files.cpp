/*
 * Turns text into paths and back, reads whole files and looks through folders, reporting failure
 * by return value. The two text helpers carry the UTF-8 convention: the folder functions pass each
 * entry's name through utf8_name, so what they compare, sort and return are UTF-8 bytes.
 * read_whole narrows down what it opens in steps, from the path's own characters to the file type
 * to the open itself, and only then reads in blocks against the limit. No state is kept between
 * calls, so each answer describes the file system at that moment only.
 */
#include "platform/files/files.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "platform/files/file_io.hpp"

namespace morvane::platform::files {

// The char8_t string is what marks the bytes as UTF-8 for std::filesystem::path; a plain char
// string would be read in the platform's narrow encoding.
std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_name(const std::filesystem::path& path) {
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

Result<std::string> read_whole(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto fail = [&](const std::string& reason) -> Result<std::string> {
        return make_error("read " + utf8_name(path) + ": " + reason);
    };
    // The system's calls end a path at its first NUL byte and would read another file.
    if (path.native().find(std::filesystem::path::value_type{0}) !=
        std::filesystem::path::string_type::npos) {
        return fail("the path holds a NUL byte");
    }
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec) {
        return fail(ec.message());
    }
    // A FIFO or a device would block or never end; a folder has no content to read.
    if (!std::filesystem::is_regular_file(status)) {
        return fail(std::filesystem::is_directory(status) ? "is a folder" : "not a regular file");
    }
    // Cleared so that a failed open cannot report a value left behind by some earlier call.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail(error_text(errno));
    }
    std::string content;
    std::string block(64 * 1024, '\0');
    // The last, short read sets both eofbit and failbit, yet gcount still counts its bytes, so
    // they are appended before the loop ends.
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::uint64_t>(in.gcount());
        // Tested before appending, so content never grows past the limit: 7 bytes pass with a
        // limit of 7 and fail with 6.
        if (content.size() + got > max_bytes) {
            return fail("larger than " + std::to_string(max_bytes) + " bytes");
        }
        content.append(block.data(), static_cast<size_t>(got));
    }
    // Reaching the end also leaves the stream failed, so only bad() tells a real read error apart.
    if (in.bad()) {
        return fail(error_text(errno));
    }
    return content;
}

bool missing(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself. Errors other than absence give another type, so a
    // path that cannot be examined is not called missing.
    return std::filesystem::symlink_status(path, ec).type() ==
           std::filesystem::file_type::not_found;
}

std::vector<std::string> list_sorted(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
        names.push_back(utf8_name(it->path().filename()));
    }
    // Directory iteration has no set order; std::string compares bytes as unsigned, which puts
    // non-ASCII names after ASCII ones.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> first_entry(const std::filesystem::path& folder,
                                       const std::function<bool(const std::string&)>& wanted) {
    std::optional<std::string> first;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::string name = utf8_name(it->path().filename());
        // The comparison comes first, so wanted is asked only about names that would become the
        // new answer: for c, a, b, all accepted, it sees c and a but not b.
        if ((!first || name < *first) && wanted(name)) {
            first = std::move(name);
        }
    }
    return first;
}

std::string working_folder() {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::current_path(ec);
    return ec ? std::string() : utf8_name(folder);
}

bool has_entry(const std::filesystem::path& folder, const std::string& name) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (utf8_name(it->path().filename()) == name) {
            return true;
        }
    }
    return false;
}

}  // namespace morvane::platform::files
