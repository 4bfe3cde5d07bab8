// A loopback stand-in for the Modrinth catalogue and its file host, for whole-program tests.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "loopback.hpp"

namespace morvane_test {

struct Dep {
    std::string project_id;  // empty: JSON null
    std::string type = "required";
    std::string file_name = "";  // empty: JSON null
};

// One version object as the catalogue lists it; its file is served at `file_url(file_name)`, and
// at any address on the file host whose path ends in "/<file_name>".
std::string version_json(const std::string& name, const std::string& file_name,
                         const std::vector<Dep>& deps = {});
// A version without files.
std::string version_without_files_json(const std::string& name);
std::string file_url(const std::string& file_name);
// The bytes the fake file host serves for a file name.
std::string file_content(const std::string& file_name);

class FakeModrinth {
  public:
    FakeModrinth();
    // The answer for a project's version list; unknown projects get 404 with an empty body.
    void project(const std::string& slug, std::vector<std::string> versions);
    void project_answer(const std::string& slug, int status, std::string body);
    // Makes a file's download answer with an error status.
    void fail_file(const std::string& file_name, int status);
    // Makes the file host name every file "served-<name>" through Content-Disposition.
    void rename_files() { rename_files_ = true; }
    // The next `count` catalogue requests are answered 429 as the live service does.
    void rate_limit_next(int count);
    void start();

    // Environment for the seamed program: routes for both hosts and the test CA.
    std::vector<std::string> env() const;
    std::vector<std::string> routes() const;

    LoopbackServer api;
    LoopbackServer cdn;

  private:
    std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> answers_;
    std::map<std::string, int> failing_files_;
    int rate_limited_ = 0;
    std::atomic<bool> rename_files_{false};
};

// Runs the seamed program in `dir` against the fake catalogue.
RunResult run_morvane(const std::filesystem::path& dir, const FakeModrinth& catalogue,
                      bool combined = false);

}  // namespace morvane_test
