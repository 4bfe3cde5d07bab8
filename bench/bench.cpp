// Benchmark of a whole run of the program against a loopback catalogue and file host that charge
// a delay per new connection and per request. Scenario A has no quota; in scenario B the
// catalogue allows a fixed number of requests per fixed window and answers 429 beyond it, the way
// Modrinth does. Prints one markdown table row per scenario and exits non-zero when a run does not
// install what it should, or its requests differ from what the program's algorithm needs.
//
// Usage: morvane_bench [--scenario a|b|both] [--projects P] [--quota N] [--window S]
//                      [--conn-delay-ms MS] [--req-delay-ms MS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue.hpp"
#include "loopback.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Options {
    std::string scenario = "both";
    int projects = 200;
    int quota = 120;
    int window_s = 60;
    int conn_delay_ms = 50;
    int req_delay_ms = 5;
};

// Reads the command line; nullopt (after a message) when it is not understood.
std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        std::string value;
        if (auto equals = flag.find('='); equals != std::string::npos) {
            value = flag.substr(equals + 1);
            flag = flag.substr(0, equals);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            std::fprintf(stderr, "%s needs a value\n", flag.c_str());
            return std::nullopt;
        }
        if (flag == "--scenario") {
            if (value != "a" && value != "b" && value != "both") {
                std::fprintf(stderr, "--scenario takes a, b or both\n");
                return std::nullopt;
            }
            options.scenario = value;
            continue;
        }
        int* target = flag == "--projects"        ? &options.projects
                      : flag == "--quota"         ? &options.quota
                      : flag == "--window"        ? &options.window_s
                      : flag == "--conn-delay-ms" ? &options.conn_delay_ms
                      : flag == "--req-delay-ms"  ? &options.req_delay_ms
                                                  : nullptr;
        if (target == nullptr) {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return std::nullopt;
        }
        std::istringstream in(value);
        int number = 0;
        if (!(in >> number) || !in.eof() || number < 0) {
            std::fprintf(stderr, "%s takes a non-negative whole number\n", flag.c_str());
            return std::nullopt;
        }
        *target = number;
    }
    if (options.projects < 10 || options.projects > 1000 || options.quota < 1 ||
        options.window_s < 1) {
        std::fprintf(stderr, "need 10 <= --projects <= 1000, --quota >= 1, --window >= 1\n");
        return std::nullopt;
    }
    return options;
}

// ---------------------------------------------------------------------------------------------
// The generated catalogue.

struct Project {
    std::string slug;
    std::string file;
    std::vector<morvane_test::Dep> deps;
    int required = 0;  // required dependencies
};

struct Catalogue {
    std::vector<Project> projects;
    std::vector<std::string> listed;  // the list's names, in order, unknown ones included
    std::set<std::string> unknown;
    std::map<std::string, std::string> answers;  // slug -> version list body
};

std::string numbered(const char* prefix, int n) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%03d", prefix, n);
    return text;
}

// Projects p000..: the last tenth are libraries, never listed, installed only as required
// dependencies (each wanted by several projects, a few libraries needing the first one). Every
// third listed project requires a library, every sixth also another listed project (sometimes
// earlier, sometimes later in the list); every fifth has an optional dependency. A few unknown
// names (three for 200 projects) are spread through the list.
Catalogue make_catalogue(int count) {
    Catalogue catalogue;
    const int libraries = std::max(2, count / 10);
    const int listed = count - libraries;
    for (int i = 0; i < count; ++i) {
        Project project;
        project.slug = numbered("p", i);
        project.file = project.slug + "-1.0.jar";
        if (i < listed) {
            if (i % 3 == 0) {
                project.deps.push_back({numbered("p", listed + (i / 3) % libraries)});
            }
            if (i % 6 == 0) {
                project.deps.push_back({numbered("p", (i + 37) % listed)});
            }
            if (i % 5 == 1) {
                project.deps.push_back({numbered("p", listed + (i * 7) % libraries), "optional"});
            }
        } else if ((i - listed) % 4 == 3) {
            project.deps.push_back({numbered("p", listed)});
        }
        for (const auto& dep : project.deps) {
            project.required += dep.type == "required" ? 1 : 0;
        }
        std::string body = "[";
        body += morvane_test::version_json("Project " + project.slug + " 1.0", project.file,
                                           project.deps);
        body += "]";
        catalogue.answers[project.slug] = std::move(body);
        catalogue.projects.push_back(std::move(project));
    }
    for (int i = 0; i < listed; ++i) {
        catalogue.listed.push_back(numbered("p", i));
        if (i % (listed / 3) == listed / 6) {
            const std::string ghost =
                numbered("missing", static_cast<int>(catalogue.unknown.size()));
            catalogue.listed.push_back(ghost);
            catalogue.unknown.insert(ghost);
        }
    }
    return catalogue;
}

// ---------------------------------------------------------------------------------------------
// The loopback hosts.

struct Quota {
    int limit = 0;  // 0: no quota
    milliseconds window{0};
};

// One catalogue answer as the bench's handler gave it.
struct Answer {
    std::string slug;
    int status = 0;
};

// What the handlers share: delays, the quota window and the log of catalogue answers.
struct HostState {
    milliseconds conn_delay{0};
    milliseconds req_delay{0};
    Quota quota;
    std::mutex mutex;
    std::set<int> api_ports;
    std::set<int> cdn_ports;
    std::optional<Clock::time_point> window_end;
    int used = 0;
    std::vector<Answer> answers;
};

// Sleeps the connection delay when `port` is new in `seen`, then the request delay.
void charge_delays(HostState& state, std::set<int>& seen, int port) {
    bool fresh = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        fresh = seen.insert(port).second;
    }
    if (fresh) {
        std::this_thread::sleep_for(state.conn_delay);
    }
    std::this_thread::sleep_for(state.req_delay);
}

struct Hosts {
    Hosts(const Catalogue& catalogue, HostState& state) {
        for (auto* server : {&api, &cdn}) {
            server->http().set_keep_alive_timeout(120);
            server->http().set_tcp_nodelay(true);
        }
        api.http().Get(R"(/v2/project/([^/]*)/version)",
                       [&catalogue, &state](const httplib::Request& req, httplib::Response& res) {
                           charge_delays(state, state.api_ports, req.remote_port);
                           answer_catalogue(catalogue, state, req.matches[1], res);
                       });
        cdn.http().Get(R"(/data/(.*))", [&state](const httplib::Request& req,
                                                 httplib::Response& res) {
            charge_delays(state, state.cdn_ports, req.remote_port);
            res.set_content(morvane_test::file_content(req.matches[1]), "application/java-archive");
        });
        api.start();
        cdn.start();
    }

    // The version list (or 404 with an empty body), with the quota's headers when there is one.
    static void answer_catalogue(const Catalogue& catalogue, HostState& state,
                                 const std::string& slug, httplib::Response& res) {
        const auto found = catalogue.answers.find(slug);
        std::lock_guard<std::mutex> lock(state.mutex);
        int status = found == catalogue.answers.end() ? 404 : 200;
        if (state.quota.limit > 0) {
            const auto now = Clock::now();
            if (!state.window_end || now >= *state.window_end) {
                state.window_end = now + state.quota.window;
                state.used = 0;
            }
            ++state.used;
            const auto left = std::chrono::ceil<milliseconds>(*state.window_end - now);
            const long long reset_s = (left.count() + 999) / 1000;
            const int remaining = std::max(0, state.quota.limit - state.used);
            res.set_header("x-ratelimit-limit", std::to_string(state.quota.limit));
            res.set_header("x-ratelimit-remaining", std::to_string(remaining));
            res.set_header("x-ratelimit-reset", std::to_string(reset_s));
            if (state.used > state.quota.limit) {
                status = 429;
                res.set_content(
                    R"({"error":"ratelimit_error","description":"You are being rate-limited. )"
                    "Please wait " +
                        std::to_string(left.count()) + " milliseconds. 0/" +
                        std::to_string(state.quota.limit) + R"( remaining."})",
                    "application/json");
            }
        }
        state.answers.push_back({slug, status});
        res.status = status;
        if (status == 200) {
            res.set_content(found->second, "application/json");
        }
    }

    morvane_test::LoopbackServer api;
    morvane_test::LoopbackServer cdn;
};

// ---------------------------------------------------------------------------------------------
// One run and its figures.

struct Figures {
    std::string name;
    double wall_s = 0;
    int listed_found = 0;
    int listed_unknown = 0;
    int catalogue_requests = 0;
    int listed_found_requests = 0;  // first queries of found listed names, retries included
    int unknown_requests = 0;       // both queries of unknown names, retries included
    int dependency_requests = 0;
    int dependency_searches = 0;
    int files_expected = 0;
    int files_installed = 0;
    int heads = 0;
    int gets = 0;
    int files_requested = 0;  // distinct file addresses asked for
    size_t api_connections = 0;
    size_t cdn_connections = 0;
    int answers_429 = 0;
    int wait_lines = 0;
    long long waited_s = 0;  // sum of the announced waits
    std::vector<std::string> failures;
};

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Classifies each "Searching for" line of the output (a listed name, the fallback query after
// it, or a required dependency) and matches it with the catalogue's log of answers: each search
// is one request plus one more per 429 answer. Fills the request counts and the rate-limit
// figures; a mismatch is a failure.
void account_catalogue(const Catalogue& catalogue, const std::vector<std::string>& lines,
                       const std::vector<Answer>& answers, Figures& figures) {
    const std::string searching = "Searching for ";
    const std::string suffix = " L V";
    const std::string waiting = "Rate limit reached, waiting ";
    size_t next = 0;
    std::string previous;
    for (const auto& line : lines) {
        if (starts_with(line, waiting)) {
            ++figures.wait_lines;
            figures.waited_s += std::atoll(line.c_str() + waiting.size());
            continue;  // a wait line does not separate a search from what led to it
        }
        if (starts_with(line, searching) && line.size() > searching.size() + suffix.size() &&
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
            const std::string slug =
                line.substr(searching.size(), line.size() - searching.size() - suffix.size());
            int requests = 0;
            while (next < answers.size() && answers[next].slug == slug) {
                ++requests;
                if (answers[next++].status != 429) {
                    break;
                }
            }
            if (requests == 0) {
                figures.failures.push_back("search for " + slug +
                                           " has no matching catalogue request");
            }
            if (previous.find(" is required for ") != std::string::npos) {
                figures.dependency_requests += requests;
                ++figures.dependency_searches;
            } else if (catalogue.unknown.count(slug) != 0) {
                figures.unknown_requests += requests;
            } else {
                figures.listed_found_requests += requests;
            }
        }
        previous = line;
    }
    if (next != answers.size()) {
        figures.failures.push_back(std::to_string(answers.size() - next) +
                                   " catalogue requests without a search line");
    }
    for (const auto& answer : answers) {
        figures.answers_429 += answer.status == 429 ? 1 : 0;
    }
}

// What the program's algorithm needs: one query per found listed name, two per unknown name,
// one per required dependency of each downloaded version (every project is downloaded once), one
// HEAD and one GET per file, one connection per host.
void check_expectations(const Catalogue& catalogue, Figures& f) {
    int required = 0;
    for (const auto& project : catalogue.projects) {
        required += project.required;
    }
    auto expect = [&f](const std::string& what, long long got, long long want) {
        if (got != want) {
            f.failures.push_back(what + ": " + std::to_string(got) + ", expected " +
                                 std::to_string(want));
        }
    };
    const int retries = f.answers_429;
    expect("catalogue requests without retries", f.catalogue_requests - retries,
           f.listed_found + 2LL * f.listed_unknown + required);
    expect("dependency searches", f.dependency_searches, required);
    expect("files installed", f.files_installed, f.files_expected);
    expect("distinct files requested", f.files_requested, f.files_expected);
    expect("HEAD requests", f.heads, f.files_expected);
    expect("GET requests", f.gets, f.files_expected);
    expect("catalogue connections", static_cast<long long>(f.api_connections), 1);
    expect("file host connections", static_cast<long long>(f.cdn_connections), 1);
}

Figures run_scenario(const std::string& name, const Catalogue& catalogue, const Options& options,
                     Quota quota) {
    HostState state;
    state.conn_delay = milliseconds(options.conn_delay_ms);
    state.req_delay = milliseconds(options.req_delay_ms);
    state.quota = quota;
    Hosts hosts(catalogue, state);

    morvane_test::TempDir dir;
    std::string list = "[";
    for (size_t i = 0; i < catalogue.listed.size(); ++i) {
        list += (i ? ",\"" : "\"") + catalogue.listed[i] + "\"";
    }
    list += "]";
    morvane_test::write_file(dir.path() / "morvane_conf.json",
                             R"({"client_type":"client","mod_lists":["list.json"]})");
    morvane_test::write_file(dir.path() / "list.json",
                             R"({"client":)" + list + R"(,"both":[],"loader":"L","version":"V"})");
    const std::vector<std::string> env = {
        "MORVANE_TEST_CONNECT_TO=" + hosts.api.route("api.modrinth.com") + "," +
            hosts.cdn.route("cdn.modrinth.com"),
        "MORVANE_TEST_CA=" + morvane_test::test_ca_file(), "MORVANE_TEST_RETRY_SCALE=1"};

    const auto started = Clock::now();
    const auto result = morvane_test::run_program(dir.path(), MORVANE_SEAMED_BINARY, {}, env);
    Figures f;
    f.name = name;
    f.wall_s = std::chrono::duration<double>(Clock::now() - started).count();

    if (result.status != 0) {
        f.failures.push_back("exit status " + std::to_string(result.status) +
                             ", stderr: " + result.err);
    }
    const auto lines = split_lines(result.out);
    for (const auto& line : lines) {
        const std::string prefix = "No valid version found for ";
        if (starts_with(line, prefix)) {
            const std::string what = line.substr(prefix.size());
            const std::string slug = what.substr(0, what.rfind(". Skipping..."));
            if (catalogue.unknown.count(slug) == 0) {
                f.failures.push_back("\"" + line + "\" for a project that exists");
            }
        }
    }
    for (const auto& ghost : catalogue.unknown) {
        const std::string wanted = "No valid version found for " + ghost + ". Skipping...";
        if (std::find(lines.begin(), lines.end(), wanted) == lines.end()) {
            f.failures.push_back("no \"" + wanted + "\" line");
        }
    }

    const auto present = morvane_test::list_dir(dir.path() / "mods");
    f.files_expected = static_cast<int>(catalogue.projects.size());
    for (const auto& project : catalogue.projects) {
        if (!std::binary_search(present.begin(), present.end(), project.file)) {
            f.failures.push_back(project.file + " missing from mods/");
        } else if (morvane_test::read_file(dir.path() / "mods" / project.file) !=
                   morvane_test::file_content(project.file)) {
            f.failures.push_back(project.file + " has the wrong content");
        } else {
            ++f.files_installed;
        }
    }
    if (present.size() != catalogue.projects.size()) {
        f.failures.push_back("mods/ holds " + std::to_string(present.size()) + " entries");
    }

    f.listed_unknown = static_cast<int>(catalogue.unknown.size());
    f.listed_found = static_cast<int>(catalogue.listed.size()) - f.listed_unknown;
    f.catalogue_requests = static_cast<int>(hosts.api.requests().size());
    std::set<std::string> files;
    for (const auto& request : hosts.cdn.requests()) {
        f.heads += request.method == "HEAD" ? 1 : 0;
        f.gets += request.method == "GET" ? 1 : 0;
        files.insert(request.target);
    }
    f.files_requested = static_cast<int>(files.size());
    f.api_connections = hosts.api.connections();
    f.cdn_connections = hosts.cdn.connections();
    std::vector<Answer> answers;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        answers = state.answers;
    }
    if (answers.size() != static_cast<size_t>(f.catalogue_requests)) {
        f.failures.push_back("catalogue handler saw " + std::to_string(answers.size()) + " of " +
                             std::to_string(f.catalogue_requests) + " requests");
    }
    account_catalogue(catalogue, lines, answers, f);
    check_expectations(catalogue, f);
    return f;
}

// ---------------------------------------------------------------------------------------------
// Report.

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string ratio(int part, int whole) {
    return whole == 0 ? "-" : fixed(static_cast<double>(part) / whole, 2);
}

void print_table(const std::vector<Figures>& rows, const Options& options) {
    std::printf(
        "| Scenario | Wall time | Listed names (found + unknown) | Catalogue requests | per found "
        "listed name | per unknown name | dependency queries | HEAD + GET per file | Connections "
        "api / cdn | Files installed | 429 answers | Wait lines | Waited (announced / extra wall "
        "time) |\n");
    std::printf("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
    const Figures* baseline = nullptr;
    for (const auto& f : rows) {
        if (f.name[0] == 'A') {
            baseline = &f;
        }
    }
    for (const auto& f : rows) {
        const std::string extra = baseline != nullptr && baseline != &f
                                      ? fixed(f.wall_s - baseline->wall_s, 1) + " s"
                                      : "-";
        std::printf(
            "| %s | %s s | %d (%d + %d) | %d | %s | %s | %d | %s + %s | %zu / %zu | %d / %d "
            "| %d | %d | %lld s / %s |\n",
            f.name.c_str(), fixed(f.wall_s, 1).c_str(), f.listed_found + f.listed_unknown,
            f.listed_found, f.listed_unknown, f.catalogue_requests,
            ratio(f.listed_found_requests, f.listed_found).c_str(),
            ratio(f.unknown_requests, f.listed_unknown).c_str(), f.dependency_requests,
            ratio(f.heads, f.files_requested).c_str(), ratio(f.gets, f.files_requested).c_str(),
            f.api_connections, f.cdn_connections, f.files_installed, f.files_expected,
            f.answers_429, f.wait_lines, f.waited_s, extra.c_str());
    }
    std::printf(
        "\n%d projects, delays %d ms per new connection and %d ms per request; quota in B: %d "
        "catalogue requests per %d s window.\n",
        options.projects, options.conn_delay_ms, options.req_delay_ms, options.quota,
        options.window_s);
}

int run(const Options& options) {
    const Catalogue catalogue = make_catalogue(options.projects);
    std::vector<Figures> rows;
    if (options.scenario != "b") {
        std::fprintf(stderr, "scenario A: no quota...\n");
        rows.push_back(run_scenario("A: no quota", catalogue, options, Quota{}));
    }
    if (options.scenario != "a") {
        std::fprintf(stderr, "scenario B: %d requests per %d s...\n", options.quota,
                     options.window_s);
        rows.push_back(run_scenario("B: quota " + std::to_string(options.quota) + " / " +
                                        std::to_string(options.window_s) + " s",
                                    catalogue, options,
                                    Quota{options.quota, milliseconds(options.window_s * 1000LL)}));
    }
    print_table(rows, options);
    bool failed = false;
    for (const auto& f : rows) {
        for (const auto& failure : f.failures) {
            std::printf("FAIL [%s] %s\n", f.name.c_str(), failure.c_str());
            failed = true;
        }
    }
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: morvane_bench [--scenario a|b|both] [--projects P] [--quota N] "
                     "[--window S] [--conn-delay-ms MS] [--req-delay-ms MS]\n");
        return 2;
    }
    try {
        return run(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "morvane_bench: %s\n", error.what());
        return 2;
    }
}
