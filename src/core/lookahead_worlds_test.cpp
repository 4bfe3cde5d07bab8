// Small random worlds, each run in one step and with work ahead against fresh loopback servers.
// The two runs must print the same (but for rate-limit wait lines, of which the run with work
// ahead may print fewer, never more), leave the same mods folder (names, bytes, modification
// times), end with the same status, the one with work ahead at most 1 s later after its last line
// on standard output than the one-step run, and send each server the same requests, counted per
// method, target and Range header.
// The one thing work ahead may add: requests the one-step run never makes (guesses for names or
// dependencies it never reaches), each at most once, or as often as the server's own answers ask
// for it again (a 429, a 5xx, a file that does not match what the catalogue states); after a
// run that stopped early, one more of a request the one-step run made too (a search made again
// that the run did not reach).
//
// Every run of the test makes new worlds from a new base seed; a failing world names its seed.
// Seeds that once failed go into kSeedsThatFailed and run every time. MORVANE_WORLDS=<count> sets
// how many new worlds run, MORVANE_WORLD_SEED=<seed> runs that one world instead; a longer run:
//   MORVANE_WORLDS=3000 build/morvane_tests --gtest_filter='WorkAheadWorlds.NewWorlds'

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue.hpp"
#include "platform/hashing.hpp"

namespace morvane {
namespace {

using morvane_test::Dep;
using morvane_test::FakeModrinth;
using morvane_test::file_content;
using morvane_test::FileAnswers;
using morvane_test::list_dir;
using morvane_test::read_file;
using morvane_test::RunResult;
using morvane_test::Stated;
using morvane_test::TempDir;
using morvane_test::unstamped_lines;
using morvane_test::version_json;
using morvane_test::wait_lines;
using morvane_test::without_wait_lines;
using morvane_test::write_file;

// Worlds that failed once; they run every time. A seed stands for the world make_world makes of
// it: a change to make_world makes other worlds of them, so renew the list with it.
const std::vector<unsigned> kSeedsThatFailed = {
    2990533035,  // a file's HEAD answered 405: the HEAD sent twice
    2990533031,  // a GET answered 403 every time: HEAD and GET sent twice
    2990533016,  // a GET answered 404 every time: HEAD and GET sent twice
    500813572,   // a GET answered 503 every time: six GETs instead of three
    2990533029,  // a checksum mismatch: four GETs instead of two
    500813501,   // a failed download, later queries held: the run ended 2.6 s late (at times)
    2990533022,  // a name searched 18 times: its query sent 3 times
    500813473,   // a query answered 429 once: the wait announced again at later searches
    500813613,   // ended 1 s late with nothing held (at times)
    658309464,   // a run that stopped early, its unused search made again answered 503 three times
};

// New worlds per test run: two runs of the program each, about half a second; under Wine or
// ThreadSanitizer a run takes far longer.
#if defined(__SANITIZE_THREAD__)
constexpr unsigned long kWorlds = 20;
#else
constexpr unsigned long kWorlds = 150;
#endif
constexpr unsigned long kWorldsUnderWine = 8;

// How long the queries of held names wait before they are answered, unless the run is over.
constexpr int kHoldMs = 2500;

struct FileSpec {
    std::string name;
    std::string content;
    FileAnswers answers;
    Stated stated;
    std::string served_as;  // the Content-Disposition name; empty: none
};

struct VersionSpec {
    std::string name;
    FileSpec file;
    std::vector<Dep> deps;
};

struct ProjectSpec {
    std::string slug;
    int query_status = 200;             // another: answered so with an empty body
    std::vector<VersionSpec> versions;  // newest first
};

struct World {
    unsigned seed = 0;
    std::vector<ProjectSpec> projects;
    std::vector<std::string> listed;
    std::string rate_limited;                      // a query slug answered 429 once
    std::map<std::string, std::string> in_folder;  // files in the mods folder before the run
    std::time_t folder_time = 0;                   // their modification time
    std::map<std::string, int> delays_ms;          // before the answers for a slug or a file
    std::vector<std::string> held;                 // slugs whose queries are held kHoldMs
};

std::string sha1_of(const std::string& bytes) {
    platform::hashing::Hasher hasher(platform::hashing::Algorithm::sha1);
    hasher.update(bytes);
    return hasher.hex_digest();
}

std::string http_date(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

class Dice {
  public:
    explicit Dice(unsigned seed) : engine_(seed) {}
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(engine_) < p; }
    template <class T>
    const T& one_of(const std::vector<T>& items) {
        return items[static_cast<size_t>(pick(0, static_cast<int>(items.size()) - 1))];
    }

  private:
    std::mt19937 engine_;
};

FileSpec make_file(Dice& dice, const std::string& name, double trouble) {
    FileSpec file;
    file.name = name;
    file.content = file_content(name) + std::string(static_cast<size_t>(dice.pick(0, 3000)),
                                                    static_cast<char>('a' + dice.pick(0, 25)));
    if (dice.chance(0.25)) {
        file.answers.head_status = dice.chance(0.5) ? 405 : 404;
    }
    if (dice.chance(trouble)) {
        file.answers.get_statuses = {dice.one_of(std::vector<int>{403, 404, 503})};
        file.answers.keep_last_status = true;
    } else if (dice.chance(0.1)) {
        file.answers.get_statuses.assign(static_cast<size_t>(dice.pick(1, 2)), 503);
    }
    if (dice.chance(trouble)) {
        if (dice.chance(0.5)) {
            file.stated.size = file.content.size() + static_cast<size_t>(dice.pick(1, 5));
        } else {
            file.stated.sha1 = std::string(40, '0');
        }
    } else if (dice.chance(0.5)) {
        file.stated = {file.content.size(), sha1_of(file.content)};
    }
    if (dice.chance(0.12)) {
        file.served_as = "cd-" + name;
    }
    file.answers.accept_ranges = dice.chance(0.5);
    file.answers.last_modified = http_date(1400000000 + dice.pick(0, 300000000));
    return file;
}

World make_world(unsigned seed, bool holds) {
    Dice dice(seed);
    World world;
    world.seed = seed;
    world.folder_time = 1300000000 + static_cast<std::time_t>(seed % 1000000);
    const double trouble = std::array{0.0, 0.04, 0.12}[static_cast<size_t>(dice.pick(0, 2))];
    const int listed_count = dice.pick(1, 12);
    const int project_count = dice.pick(1, listed_count + 4);
    for (int p = 0; p < project_count; ++p) {
        ProjectSpec project;
        project.slug = "p" + std::to_string(p);
        if (dice.chance(0.05)) {
            project.query_status = dice.one_of(std::vector<int>{404, 503});
        }
        const int versions = dice.pick(dice.chance(0.05) ? 0 : 1, 3);
        for (int v = versions; v >= 1; --v) {
            const std::string n = std::to_string(v);
            VersionSpec version;
            version.name = "P" + std::to_string(p) + " " + n;
            version.file = make_file(dice, project.slug + "-" + n + ".jar", trouble);
            const int deps = dice.chance(0.5) ? dice.pick(1, 3) : 0;
            for (int d = 0; d < deps; ++d) {
                Dep dep;
                if (dice.chance(0.1)) {
                    dep.project_id = "u" + std::to_string(dice.pick(0, 3));
                } else if (dice.chance(0.05)) {
                    dep.file_name = "nameless.jar";
                } else {
                    dep.project_id = "p" + std::to_string(dice.pick(0, project_count - 1));
                }
                dep.type = dice.chance(0.8)   ? "required"
                           : dice.chance(0.7) ? "optional"
                                              : "incompatible";
                version.deps.push_back(dep);
            }
            project.versions.push_back(std::move(version));
        }
        for (size_t v = 0; v < project.versions.size(); ++v) {
            const FileSpec& file = project.versions[v].file;
            if (v == 0 && dice.chance(0.08)) {
                world.in_folder[file.name] = file.content;
            } else if (v > 0 && dice.chance(0.2)) {
                world.in_folder[file.name] = "older " + file.name;
            }
            if (v == 0 && !file.served_as.empty() && dice.chance(0.5)) {
                world.in_folder[file.served_as] = file.content.substr(
                    0, static_cast<size_t>(dice.pick(0, static_cast<int>(file.content.size()))));
            }
            if (dice.chance(0.2)) {
                world.delays_ms[file.name] = dice.pick(1, 30);
            }
        }
        if (dice.chance(0.3)) {
            world.delays_ms[project.slug] = dice.pick(1, 30);
        }
        world.projects.push_back(std::move(project));
    }
    for (int i = 0; i < listed_count; ++i) {
        const std::string p = std::to_string(dice.pick(0, project_count - 1));
        const std::string u = std::to_string(dice.pick(0, 3));
        const int kind = dice.pick(0, 9);
        world.listed.push_back(kind < 7    ? "p" + p
                               : kind == 7 ? "p " + p
                               : kind == 8 ? "u" + u
                                           : "u " + u);
    }
    if (dice.chance(0.3)) {
        // Any query: a listed name's, a fallback's or a dependency's.
        std::vector<std::string> queries;
        for (std::string name : world.listed) {
            std::replace(name.begin(), name.end(), ' ', '-');
            queries.push_back(name);
        }
        for (const auto& project : world.projects) {
            queries.push_back(project.slug);
        }
        world.rate_limited = dice.one_of(queries);
    }
    if (holds && dice.chance(0.08)) {
        // A failed download, then later names whose queries take long: the run ends at the
        // failure, whatever work ahead waits for.
        world.listed.resize(std::min<size_t>(world.listed.size(), 2));
        auto simple = [&](const std::string& slug) {
            ProjectSpec project;
            project.slug = slug;
            project.versions.resize(1);
            project.versions[0].name = slug + " 1";
            project.versions[0].file = make_file(dice, slug + "-1.jar", 0);
            world.listed.push_back(slug);
            return project;
        };
        ProjectSpec failing = simple("f");
        failing.versions[0].file.answers.get_statuses = {404};
        failing.versions[0].file.answers.keep_last_status = true;
        world.projects.push_back(std::move(failing));
        for (int h = 0; h < 9; ++h) {
            world.projects.push_back(simple("h" + std::to_string(h)));
            world.held.push_back("h" + std::to_string(h));
        }
    }
    return world;
}

std::string describe(const World& world) {
    std::ostringstream out;
    out << "world " << world.seed << ": listed [";
    for (size_t i = 0; i < world.listed.size(); ++i) {
        out << (i ? ", " : "") << '"' << world.listed[i] << '"';
    }
    out << "]\n";
    for (const auto& project : world.projects) {
        out << "  " << project.slug << ":";
        if (project.query_status != 200) {
            out << " query answered " << project.query_status;
        }
        if (project.versions.empty()) {
            out << " no versions";
        }
        for (const auto& version : project.versions) {
            const FileSpec& file = version.file;
            if (&version != &project.versions.front()) {
                // Only the newest version is installed: its older ones are known by name.
                out << "\n    " << version.name << ": " << file.name << " (older)";
                continue;
            }
            out << "\n    " << version.name << ": " << file.name << " (" << file.content.size()
                << " bytes";
            if (file.answers.head_status) {
                out << ", HEAD " << file.answers.head_status;
            }
            for (int status : file.answers.get_statuses) {
                out << ", GET " << status;
            }
            if (file.answers.keep_last_status) {
                out << " every time";
            }
            if (file.stated.size) {
                out << ", stated size " << *file.stated.size;
            }
            if (file.stated.sha1) {
                out << ", stated sha1 "
                    << (*file.stated.sha1 == sha1_of(file.content) ? "right" : "wrong");
            }
            if (!file.served_as.empty()) {
                out << ", served as " << file.served_as;
            }
            if (file.answers.accept_ranges) {
                out << ", ranges";
            }
            out << ")";
            for (const auto& dep : version.deps) {
                out << "; " << (dep.project_id.empty() ? "(null)" : dep.project_id) << " "
                    << dep.type;
            }
        }
        out << "\n";
    }
    if (!world.rate_limited.empty()) {
        out << "  429 once for the query " << world.rate_limited << "\n";
    }
    for (const auto& [name, content] : world.in_folder) {
        out << "  in the folder: " << name << " (" << content.size() << " bytes)\n";
    }
    for (const auto& [name, ms] : world.delays_ms) {
        out << "  answers for " << name << " wait " << ms << " ms\n";
    }
    if (!world.held.empty()) {
        out << "  queries held " << kHoldMs << " ms: " << world.held.front() << " to "
            << world.held.back() << "\n";
    }
    return out.str();
}

void set_up(const World& world, FakeModrinth& catalogue,
            const std::shared_ptr<std::atomic<bool>>& over) {
    for (const auto& project : world.projects) {
        std::vector<std::string> versions;
        for (const auto& version : project.versions) {
            versions.push_back(
                version_json(version.name, version.file.name, version.deps, version.file.stated));
            catalogue.serve_content(version.file.name, version.file.content);
            catalogue.file_answers(version.file.name, version.file.answers);
            if (!version.file.served_as.empty()) {
                catalogue.serve_as(version.file.name, version.file.served_as);
            }
        }
        if (project.query_status != 200) {
            catalogue.project_answer(project.slug, project.query_status, "");
        } else {
            catalogue.project(project.slug, versions);
        }
    }
    for (const auto& [name, ms] : world.delays_ms) {
        catalogue.before_answer(
            name, [ms = ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
    }
    for (const auto& slug : world.held) {
        catalogue.before_answer(slug, [over] {
            for (int waited = 0; waited < kHoldMs && !over->load(); waited += 10) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    if (!world.rate_limited.empty()) {
        catalogue.rate_limit_next(1, world.rate_limited);
    }
}

struct Outcome {
    RunResult result;
    std::map<std::string, std::string> mods;  // name: bytes and modification time
    std::map<std::string, int> requests;      // "<host> <method> <target>[ Range: ...]": count
    // From the program's last line on standard output to its end ("Done.", or the line before
    // a failure, whose fatal line comes only once work ahead has stopped): what work ahead could
    // add to it is a wait for what work ahead still has in flight.
    std::chrono::steady_clock::duration ended_after_output{};
};

std::string request_key(const std::string& host, const morvane_test::SeenRequest& request) {
    std::string key = host + " " + request.method + " " + request.target;
    if (auto range = request.headers.find("Range"); range != request.headers.end()) {
        key += " Range: " + range->second;
    }
    return key;
}

Outcome run_world(const World& world, bool one_step) {
    auto over = std::make_shared<std::atomic<bool>>(false);
    FakeModrinth catalogue;
    set_up(world, catalogue, over);
    catalogue.start();
    TempDir dir;
    morvane_test::write_one_list(dir.path(), "client", [&] {
        std::string names = R"("client":[)";
        for (size_t i = 0; i < world.listed.size(); ++i) {
            names += (i ? ",\"" : "\"") + world.listed[i] + "\"";
        }
        return names + "]";
    }());
    for (const auto& [name, content] : world.in_folder) {
        const auto path = dir.path() / "mods" / name;
        write_file(path, content);
        const timespec times[2] = {{world.folder_time, 0}, {world.folder_time, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    Outcome outcome;
    auto env = catalogue.env();
    env.push_back(one_step ? "MORVANE_TEST_ONE_STEP=1" : "MORVANE_TEST_ONE_STEP=");
    const auto run = morvane_test::run_program_watched(dir.path(), MORVANE_SEAMED_BINARY, {}, env);
    outcome.result = run.result;
    outcome.ended_after_output = run.ended - run.last_output;
    over->store(true);
    const auto mods = dir.path() / "mods";
    for (const auto& [name, content] : morvane_test::folder_content(mods)) {
        struct stat status {};
        stat((mods / name).c_str(), &status);
        outcome.mods[name] = content + "\n(modified " + std::to_string(status.st_mtim.tv_sec) +
                             "." + std::to_string(status.st_mtim.tv_nsec) + ")";
    }
    for (const auto& request : catalogue.api.requests()) {
        ++outcome.requests[request_key("api", request)];
    }
    for (const auto& request : catalogue.cdn.requests()) {
        ++outcome.requests[request_key("cdn", request)];
    }
    return outcome;
}

// How many more times than once the server's own answers make the program send a request.
int asked_again(const World& world, const std::string& key) {
    int again = 0;
    auto query = [](const std::string& slug) {
        return "api GET /v2/project/" + slug +
               "/version?game_versions=%5B%22V%22%5D&loaders=%5B%22l%22%5D";
    };
    if (!world.rate_limited.empty() && key == query(world.rate_limited)) {
        ++again;
    }
    for (const auto& project : world.projects) {
        if (key == query(project.slug) && project.query_status == 503) {
            again += 2;
        }
        for (const auto& version : project.versions) {
            const FileSpec& file = version.file;
            if (key.rfind("cdn GET /data/" + file.name, 0) != 0) {
                continue;
            }
            const bool transient =
                !file.answers.get_statuses.empty() && file.answers.get_statuses.back() == 503;
            again += transient ? (file.answers.keep_last_status
                                      ? 2
                                      : static_cast<int>(file.answers.get_statuses.size()))
                               : 0;
            again +=
                file.stated.size.value_or(file.content.size()) != file.content.size() ||
                        file.stated.sha1.value_or(sha1_of(file.content)) != sha1_of(file.content)
                    ? 1
                    : 0;
        }
    }
    return again;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The differences between the two runs of a world, one paragraph each; empty when they agree.
std::string differences(const World& world, const Outcome& one_step, const Outcome& ahead) {
    using testing::internal::edit_distance::CreateUnifiedDiff;
    std::ostringstream out;
    if (ahead.result.status != one_step.result.status) {
        out << "exit status: one step " << one_step.result.status << ", ahead "
            << ahead.result.status << "\n";
    }
    // Wait lines may be fewer ahead (a wait that passed while the installation was busy
    // elsewhere is not announced), never more; every other line is the same.
    if (without_wait_lines(ahead.result.out) != without_wait_lines(one_step.result.out) ||
        wait_lines(ahead.result.out) > wait_lines(one_step.result.out)) {
        out << "stdout (- one step, + ahead):\n"
            << CreateUnifiedDiff(lines_of(one_step.result.out), lines_of(ahead.result.out));
    }
    const auto err_one = unstamped_lines(one_step.result.err);
    const auto err_ahead = unstamped_lines(ahead.result.err);
    if (err_ahead != err_one) {
        out << "stderr (- one step, + ahead):\n" << CreateUnifiedDiff(err_one, err_ahead);
    }
    std::set<std::string> names;
    for (const auto& entries : {one_step.mods, ahead.mods}) {
        for (const auto& [name, content] : entries) {
            names.insert(name);
        }
    }
    for (const auto& name : names) {
        const auto a = one_step.mods.find(name);
        const auto b = ahead.mods.find(name);
        if (a == one_step.mods.end() || b == ahead.mods.end() || a->second != b->second) {
            auto show = [](const auto& found, const auto& end) {
                if (found == end) {
                    return std::string("absent");
                }
                const std::string& text = found->second;
                return std::to_string(text.size()) + " bytes, " + text.substr(text.rfind('\n') + 1);
            };
            out << "mods/" << name << ": one step " << show(a, one_step.mods.end()) << "; ahead "
                << show(b, ahead.mods.end()) << "\n";
        }
    }
    std::set<std::string> keys;
    for (const auto& requests : {one_step.requests, ahead.requests}) {
        for (const auto& [key, count] : requests) {
            keys.insert(key);
        }
    }
    for (const auto& key : keys) {
        const auto a = one_step.requests.find(key);
        const auto b = ahead.requests.find(key);
        const int once = a == one_step.requests.end() ? 0 : a->second;
        const int twice = b == ahead.requests.end() ? 0 : b->second;
        // A run that stopped early may leave one guess per address unused, asked as often as
        // the server's answers make any ask of it.
        const int sent_for_one = 1 + asked_again(world, key);
        const int unused = one_step.result.status == 0 ? 0 : sent_for_one;
        if (once > 0 ? twice < once || twice > once + unused : twice > sent_for_one) {
            out << "sent " << twice << " times ahead, " << once << " times in one step: " << key
                << "\n";
        }
    }
    if (ahead.ended_after_output >= one_step.ended_after_output + std::chrono::seconds(1)) {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        out << "ended " << duration_cast<milliseconds>(ahead.ended_after_output).count()
            << " ms after its last line ahead, "
            << duration_cast<milliseconds>(one_step.ended_after_output).count()
            << " ms in one step\n";
    }
    return out.str();
}

// Runs the world in one step and then with work ahead (or in one step again, when `control`);
// a failure names the seed, the world and what differs.
void check_world(unsigned seed, bool control = false) {
    const World world = make_world(seed, !morvane_test::windows_build_under_wine());
    const Outcome one_step = run_world(world, true);
    const Outcome ahead = run_world(world, control);
    const std::string differ = differences(world, one_step, ahead);
    if (!differ.empty()) {
        ADD_FAILURE() << "The runs of world " << seed
                      << " differ (rerun it with MORVANE_WORLD_SEED=" << seed << ").\n"
                      << describe(world) << differ << "one step's stdout:\n"
                      << one_step.result.out;
    }
}

unsigned long from_env(const char* name, unsigned long otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoul(value, nullptr, 10) : otherwise;
}

TEST(WorkAheadWorlds, TwoOneStepRunsOfAWorldAgree) {
    // What the comparison looks at depends on the world alone: a difference found with work
    // ahead is work ahead's.
    const unsigned base = std::random_device()();
    for (unsigned i = 0; i < 5; ++i) {
        check_world(base + i, true);
    }
}

TEST(WorkAheadWorlds, SeedsThatOnceFailed) {
    for (unsigned seed : kSeedsThatFailed) {
        check_world(seed);
    }
}

TEST(WorkAheadWorlds, NewWorlds) {
    if (std::getenv("MORVANE_WORLD_SEED") != nullptr) {
        check_world(static_cast<unsigned>(from_env("MORVANE_WORLD_SEED", 0)));
        return;
    }
    const unsigned long count = from_env(
        "MORVANE_WORLDS", morvane_test::windows_build_under_wine() ? kWorldsUnderWine : kWorlds);
    const unsigned base = std::random_device()();
    std::cout << "worlds " << base << " to " << base + count - 1 << "\n";
    for (unsigned long i = 0; i < count; ++i) {
        check_world(base + static_cast<unsigned>(i));
    }
}

}  // namespace
}  // namespace morvane
