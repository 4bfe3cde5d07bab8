// Temporary folders, small file helpers and the reading of captured output for the tests; no
// server, so every platform builds them.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace morvane_test {

// A fresh temporary folder, removed on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Runs the current directory change for the lifetime of the object.
class ChangeDir {
  public:
    explicit ChangeDir(const std::filesystem::path& to);
    ~ChangeDir();

  private:
    std::filesystem::path previous_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);
// Names of the entries of a folder (UTF-8), sorted; empty when it does not exist.
std::vector<std::string> list_dir(const std::filesystem::path& path);
// The entries of a folder with their content, by name.
std::map<std::string, std::string> folder_content(const std::filesystem::path& path);

// The lines of a standard error capture without their "YYYY/MM/DD HH:MM:SS " time stamps. A line
// without one is kept whole behind "(no time stamp) ", so that a comparison shows it.
std::vector<std::string> unstamped_lines(const std::string& err);

// A standard output capture without its "Rate limit reached, waiting N s..." lines, and the
// number of those lines.
std::string without_wait_lines(const std::string& out);
size_t wait_lines(const std::string& out);

}  // namespace morvane_test
