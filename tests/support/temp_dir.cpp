/*
 * Gives tests folders and a working directory that are restored by destructors, reads and writes
 * whole files as bytes, and filters captured program output. folder_content builds on list_dir and
 * read_file, and the two wait-line functions share one pattern so that what is counted is exactly
 * what is removed.
 */
#include "temp_dir.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "platform/files/files.hpp"

namespace morvane_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = fs::temp_directory_path() / ("morvane-test-" + std::to_string(random()));
        std::error_code ec;
        // create_directory returns false for a folder that already exists, so a name in use leads
        // to another random number instead of a shared folder.
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ChangeDir::ChangeDir(const fs::path& to) : previous_(fs::current_path()) {
    fs::current_path(to);
}

ChangeDir::~ChangeDir() {
    std::error_code ec;
    fs::current_path(previous_, ec);
}

void write_file(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> list_dir(const fs::path& path) {
    std::vector<std::string> names;
    std::error_code ec;
    // A failure to open the folder sets ec and skips the loop; one while advancing ends it with
    // the names found so far.
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(morvane::platform::files::utf8_name(it->path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, std::string> folder_content(const fs::path& path) {
    std::map<std::string, std::string> content;
    for (const auto& name : list_dir(path)) {
        content[name] = read_file(path / name);
    }
    return content;
}

std::vector<std::string> unstamped_lines(const std::string& err) {
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        std::smatch found;
        // The suffix is what follows the match: "2024/01/02 03:04:05 done" gives "done".
        lines.push_back(std::regex_search(line, found, stamp) ? found.suffix().str()
                                                              : "(no time stamp) " + line);
    }
    return lines;
}

namespace {

const std::regex& wait_line() {
    // The pattern includes the newline, so removing a match leaves no blank line behind.
    static const std::regex line("Rate limit reached, waiting [0-9]+ s\\.\\.\\.\n");
    return line;
}

}  // namespace

std::string without_wait_lines(const std::string& out) {
    return std::regex_replace(out, wait_line(), "");
}

size_t wait_lines(const std::string& out) {
    return static_cast<size_t>(std::distance(
        std::sregex_iterator(out.begin(), out.end(), wait_line()), std::sregex_iterator()));
}

}  // namespace morvane_test
