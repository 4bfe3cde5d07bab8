// Benchmark of the everyday run as the mods folder grows: N listed projects, each with its
// newest version's file already in `mods` (and two older versions in the catalogue's answer), so
// the run only asks the catalogue and looks at the folder. The folder was last changed an hour
// before the run, as after an earlier run. Answers come from a loopback catalogue at once, so the
// time is the program's own.
//
// Each size is run five times. Prints a markdown table (median and range of the wall time, median
// CPU time of the program, time per name, ratio of the medians to the first size's) and exits
// non-zero when a run fails, changes the folder or downloads a file.
//
// Usage: morvane_bench_folder [N ...]   (default: 500 1000 5000)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "catalogue.hpp"
#include "loopback.hpp"
#include "temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    int names = 0;
    double wall_s = 0;
    double cpu_s = 0;  // user and system time of the program
    std::vector<std::string> failures;
};

double children_cpu_s() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string slug_of(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "proj%05d", i);
    return text;
}

Figures run_with(int names) {
    Figures f;
    f.names = names;
    std::map<std::string, std::string> answers;
    for (int i = 0; i < names; ++i) {
        const std::string slug = slug_of(i);
        answers[slug] = "[" + morvane_test::version_json(slug + " 3", slug + "-3.jar") + "," +
                        morvane_test::version_json(slug + " 2", slug + "-2.jar") + "," +
                        morvane_test::version_json(slug + " 1", slug + "-1.jar") + "]";
    }
    morvane_test::LoopbackServer api;
    morvane_test::LoopbackServer cdn;
    api.http().Get(R"(/v2/project/([^/]*)/version)",
                   [&answers](const httplib::Request& req, httplib::Response& res) {
                       const auto found = answers.find(req.matches[1]);
                       if (found == answers.end()) {
                           res.status = 404;
                           return;
                       }
                       res.set_content(found->second, "application/json");
                   });
    api.start();
    cdn.start();

    morvane_test::TempDir dir;
    std::string list = "[";
    for (int i = 0; i < names; ++i) {
        list += (i ? ",\"" : "\"") + slug_of(i) + "\"";
        morvane_test::write_file(dir.path() / "mods" / (slug_of(i) + "-3.jar"), "x");
    }
    list += "]";
    morvane_test::write_file(dir.path() / "morvane_conf.json",
                             R"({"client_type":"client","mod_lists":["list.json"]})");
    morvane_test::write_file(dir.path() / "list.json",
                             R"({"client":)" + list + R"(,"both":[],"loader":"l","version":"V"})");
    std::filesystem::last_write_time(
        dir.path() / "mods", std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));

    const std::vector<std::string> env = {
        "MORVANE_TEST_CONNECT_TO=" + api.route("api.modrinth.com") + "," +
            cdn.route("cdn.modrinth.com"),
        "MORVANE_TEST_CA=" + morvane_test::test_ca_file()};
    const double cpu_before = children_cpu_s();
    const auto started = Clock::now();
    const auto result = morvane_test::run_program(dir.path(), MORVANE_SEAMED_BINARY, {}, env);
    f.wall_s = std::chrono::duration<double>(Clock::now() - started).count();
    f.cpu_s = children_cpu_s() - cpu_before;
    if (result.status != 0) {
        f.failures.push_back("exit status " + std::to_string(result.status) + ": " + result.err);
    }
    if (morvane_test::list_dir(dir.path() / "mods").size() != static_cast<size_t>(names)) {
        f.failures.push_back("the mods folder changed");
    }
    if (!cdn.requests().empty()) {
        f.failures.push_back("a file was downloaded");
    }
    if (api.requests().size() != static_cast<size_t>(names)) {
        f.failures.push_back(std::to_string(api.requests().size()) + " catalogue requests");
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        const int n = std::atoi(argv[i]);
        if (n < 1 || n > 100000) {
            std::fprintf(stderr, "usage: morvane_bench_folder [N ...] (1 <= N <= 100000)\n");
            return 2;
        }
        sizes.push_back(n);
    }
    if (sizes.empty()) {
        sizes = {500, 1000, 5000};
    }
    constexpr int kRuns = 5;
    std::printf(
        "| Installed names | Wall time (median) | range | CPU time (median) | Per name | "
        "Wall time / first size's |\n");
    std::printf("|--:|--:|--:|--:|--:|--:|\n");
    bool ok = true;
    double first = 0;
    for (int n : sizes) {
        std::vector<double> wall;
        std::vector<double> cpu;
        for (int run = 0; run < kRuns; ++run) {
            const Figures f = run_with(n);
            wall.push_back(f.wall_s);
            cpu.push_back(f.cpu_s);
            for (const auto& failure : f.failures) {
                std::fprintf(stderr, "%d names: %s\n", n, failure.c_str());
                ok = false;
            }
        }
        std::sort(wall.begin(), wall.end());
        std::sort(cpu.begin(), cpu.end());
        const double median = wall[kRuns / 2];
        if (first == 0) {
            first = median;
        }
        std::printf("| %d | %.2f s | %.2f to %.2f s | %.2f s | %.3f ms | %.1f |\n", n, median,
                    wall.front(), wall.back(), cpu[kRuns / 2], 1000.0 * median / n, median / first);
    }
    return ok ? 0 : 1;
}
