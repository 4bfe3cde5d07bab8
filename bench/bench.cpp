// Benchmark of whole runs of the program against a loopback catalogue and file host that charge a
// delay per new connection and per request, side by side with curl sending the very same requests
// with 8 transfers in parallel (kept-alive connections) in the same benchmark run.
//
//  - speed: a first run into an empty mods folder, then a second run over the folder the first
//    one filled (the everyday run: every file present, only catalogue queries). Each run's
//    requests are replayed twice: by `curl --parallel --parallel-max 8`, and as the program
//    sends them at best, each host's first request alone and then the rest with
//    `--parallel-max 8` (see replay_first_alone). The table gives the ratio to each.
//  - quota: a first run against a catalogue that allows a fixed number of requests per window,
//    sends x-ratelimit-* headers on every answer and answers 429 beyond the quota.
//
// With `--shape listed` every project is listed and a third of them require one or two others
// from the list (no separate libraries); with `--threads connection` the hosts serve each
// connection on a thread of its own instead of a fixed pool. `--repeat N` does the speed runs N
// times, each over a fresh folder, and reports the median and the range of each figure. With
// `--front h2` (or `h1`) the clients reach the hosts through an nginx on loopback that speaks
// HTTP/2 (or HTTP/1.1) over TLS to them and kept HTTPS/1.1 connections to the hosts; the
// connections counted are then the clients' connections to nginx, from its log (the delay per new
// connection is charged on nginx's own connections to the hosts).
//
// Prints a markdown table and exits non-zero when a run does not install what it should, sends a
// catalogue query more often than it searches, a file request more than once, or opens more
// than 9 connections to a host (8 requests ahead and the installation's own).
//
// Usage: morvane_bench [--scenario speed|quota|all] [--projects P] [--req-delay-ms MS]
//                      [--conn-delay-ms MS] [--file-kib K] [--quota N] [--window S]
//                      [--shape libraries|listed] [--threads pool|connection] [--repeat N]
//                      [--front none|h2|h1]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "catalogue.hpp"
#include "loopback.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// At most 9 requests are in flight to a host (8 for the work ahead, one of the installing thread).
constexpr size_t kMaxConnectionsPerHost = 9;

struct Options {
    std::string scenario = "all";
    int projects = 200;
    int req_delay_ms = 20;
    int conn_delay_ms = 20;
    int file_kib = 64;
    int quota = 120;
    int window_s = 60;
    bool listed_shape = false;           // --shape listed
    bool thread_per_connection = false;  // --threads connection
    int repeat = 1;
    std::string front = "none";  // --front: nginx speaking h2 or h1 to the clients, or none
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
        if (flag == "--shape" || flag == "--threads") {
            const bool shape = flag == "--shape";
            const char* plain = shape ? "libraries" : "pool";
            const char* other = shape ? "listed" : "connection";
            if (value != plain && value != other) {
                std::fprintf(stderr, "%s takes %s or %s\n", flag.c_str(), plain, other);
                return std::nullopt;
            }
            (shape ? options.listed_shape : options.thread_per_connection) = value == other;
            continue;
        }
        if (flag == "--front") {
            if (value != "none" && value != "h2" && value != "h1") {
                std::fprintf(stderr, "--front takes none, h2 or h1\n");
                return std::nullopt;
            }
            options.front = value;
            continue;
        }
        if (flag == "--scenario") {
            if (value != "speed" && value != "quota" && value != "all") {
                std::fprintf(stderr, "--scenario takes speed, quota or all\n");
                return std::nullopt;
            }
            options.scenario = value;
            continue;
        }
        int* target = flag == "--projects"        ? &options.projects
                      : flag == "--req-delay-ms"  ? &options.req_delay_ms
                      : flag == "--conn-delay-ms" ? &options.conn_delay_ms
                      : flag == "--file-kib"      ? &options.file_kib
                      : flag == "--quota"         ? &options.quota
                      : flag == "--window"        ? &options.window_s
                      : flag == "--repeat"        ? &options.repeat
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
        options.window_s < 1 || options.file_kib > 65536 || options.repeat < 1 ||
        options.repeat > 50) {
        std::fprintf(stderr,
                     "need 10 <= --projects <= 1000, --quota >= 1, --window >= 1, "
                     "--file-kib <= 65536, 1 <= --repeat <= 50\n");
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
};

struct Catalogue {
    std::vector<Project> projects;
    std::vector<std::string> listed;  // the list's names, in order, unknown ones included
    std::set<std::string> unknown;
    std::map<std::string, std::string> answers;  // slug -> version list body
    size_t file_bytes = 0;
};

std::string numbered(const char* prefix, int n) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%03d", prefix, n);
    return text;
}

// The bytes the file host serves for a file: its name's fixture text repeated to the size.
std::string file_bytes(const std::string& file, size_t size) {
    const std::string unit = morvane_test::file_content(file);
    std::string content;
    content.reserve(size);
    while (content.size() < size) {
        content += unit;
    }
    content.resize(std::max(size, unit.size()));
    return content;
}

// Adds a project whose catalogue answer is its one version.
void add_project(Catalogue& catalogue, Project project) {
    std::string body = "[";
    body +=
        morvane_test::version_json("Project " + project.slug + " 1.0", project.file, project.deps);
    body += "]";
    catalogue.answers[project.slug] = std::move(body);
    catalogue.projects.push_back(std::move(project));
}

// Lists project `i` of `listed`, with an unknown name after it at three places in the list.
void list_project(Catalogue& catalogue, int i, int listed) {
    catalogue.listed.push_back(numbered("p", i));
    if (i % (listed / 3) == listed / 6) {
        const std::string ghost = numbered("missing", static_cast<int>(catalogue.unknown.size()));
        catalogue.listed.push_back(ghost);
        catalogue.unknown.insert(ghost);
    }
}

// Projects p000..: the last tenth are libraries, never listed, installed only as required
// dependencies (each wanted by several projects, a few libraries needing the first one). Every
// third listed project requires a library, every sixth also another listed project (sometimes
// earlier, sometimes later in the list); every fifth has an optional dependency. A few unknown
// names (three for 200 projects) are spread through the list.
Catalogue make_catalogue(int count, size_t file_size) {
    Catalogue catalogue;
    catalogue.file_bytes = file_size;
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
        add_project(catalogue, std::move(project));
    }
    for (int i = 0; i < listed; ++i) {
        list_project(catalogue, i, listed);
    }
    return catalogue;
}

// Every project listed: every third requires the project 7 places further on in the list,
// every ninth also the one 50 places before it; every fifth has an optional dependency. A few
// unknown names (three for 200 projects) are spread through the list.
Catalogue make_listed_catalogue(int count, size_t file_size) {
    Catalogue catalogue;
    catalogue.file_bytes = file_size;
    for (int i = 0; i < count; ++i) {
        Project project;
        project.slug = numbered("p", i);
        project.file = project.slug + "-1.0.jar";
        if (i % 3 == 0) {
            project.deps.push_back({numbered("p", (i + 7) % count)});
        }
        if (i % 9 == 0) {
            project.deps.push_back({numbered("p", (i + count - 50) % count)});
        }
        if (i % 5 == 1) {
            project.deps.push_back({numbered("p", (i * 7 + 3) % count), "optional"});
        }
        add_project(catalogue, std::move(project));
        list_project(catalogue, i, count);
    }
    return catalogue;
}

// ---------------------------------------------------------------------------------------------
// The loopback hosts.

// Serves each connection on a thread of its own (the server's default is a fixed pool).
class ThreadPerConnection : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.emplace_back(std::move(fn));
    }
    void shutdown() override {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }

  private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

struct Quota {
    int limit = 0;  // 0: no quota
    milliseconds window{0};
};

// What the handlers share: delays, the quota window and the count of 429 answers.
struct HostState {
    milliseconds conn_delay{0};
    milliseconds req_delay{0};
    Quota quota;
    std::mutex mutex;
    std::set<int> api_ports;
    std::set<int> cdn_ports;
    std::optional<Clock::time_point> window_end;
    int used = 0;
    int refused = 0;  // 429 answers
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

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

struct Hosts {
    Hosts(const Catalogue& catalogue, HostState& state, bool thread_per_connection) {
        for (auto* server : {&api, &cdn}) {
            server->http().set_keep_alive_timeout(120);
            if (thread_per_connection) {
                server->http().new_task_queue = [] { return new ThreadPerConnection; };
            }
        }
        api.http().Get(R"(/v2/project/([^/]*)/version)",
                       [&catalogue, &state](const httplib::Request& req, httplib::Response& res) {
                           charge_delays(state, state.api_ports, req.remote_port);
                           answer_catalogue(catalogue, state, req.matches[1], res);
                       });
        cdn.http().Get(R"(/data/(.*))",
                       [&catalogue, &state](const httplib::Request& req, httplib::Response& res) {
                           charge_delays(state, state.cdn_ports, req.remote_port);
                           res.set_content(file_bytes(req.matches[1], catalogue.file_bytes),
                                           "application/java-archive");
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
                ++state.refused;
                res.set_content(
                    R"({"error":"ratelimit_error","description":"You are being rate-limited. )"
                    "Please wait " +
                        std::to_string(left.count()) + " milliseconds. 0/" +
                        std::to_string(state.quota.limit) + R"( remaining."})",
                    "application/json");
            }
        }
        res.status = status;
        if (status == 200) {
            res.set_content(found->second, "application/json");
        }
    }

    morvane_test::LoopbackServer api;
    morvane_test::LoopbackServer cdn;
};

// A free port on 127.0.0.1 (bound and let go again).
int free_port() {
    const int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (socket_fd >= 0 && bind(socket_fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (socket_fd >= 0) {
        close(socket_fd);
    }
    if (port == 0) {
        throw std::runtime_error("no free port");
    }
    return port;
}

// nginx in front of the two hosts (`--front`), started with the run and stopped with it.
class NginxFront {
  public:
    NginxFront(const Hosts& hosts, const std::filesystem::path& dir, bool http2)
        : dir_(dir / "nginx"), api_port_(free_port()), cdn_port_(free_port()) {
        std::filesystem::remove_all(dir_);  // the front of an earlier run in the same folder
        std::filesystem::create_directories(dir_ / "tmp");
        const std::string certs = MORVANE_TEST_CERTS;
        std::ofstream conf(dir_ / "nginx.conf");
        conf << "worker_processes 1;\npid " << (dir_ / "nginx.pid").string() << ";\nerror_log "
             << (dir_ / "error.log").string() << ";\nevents { worker_connections 1024; }\nhttp {\n"
             << "  log_format front '$server_port $connection';\n  access_log "
             << (dir_ / "access.log").string() << " front;\n";
        for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
            conf << "  " << kind << "_temp_path " << (dir_ / "tmp").string() << ";\n";
        }
        for (const auto& [name, backend, port] : {std::tuple{"api", hosts.api.port(), api_port_},
                                                  std::tuple{"cdn", hosts.cdn.port(), cdn_port_}}) {
            conf << "  upstream " << name << " { server 127.0.0.1:" << backend
                 << "; keepalive 32; }\n  server {\n    listen 127.0.0.1:" << port << " ssl"
                 << (http2 ? " http2" : "") << ";\n    ssl_certificate " << certs
                 << "/server.pem;\n    ssl_certificate_key " << certs
                 << "/server.key;\n    keepalive_timeout 120s;\n    keepalive_requests 100000;\n"
                 << "    location / { proxy_pass https://" << name
                 << "; proxy_http_version 1.1; proxy_set_header Connection \"\"; "
                    "proxy_ssl_session_reuse on; }\n  }\n";
        }
        conf << "}\n";
        conf.close();
        if (std::system(("nginx -q -c " + shell_quote((dir_ / "nginx.conf").string())).c_str()) !=
            0) {
            throw std::runtime_error("nginx did not start");
        }
    }
    ~NginxFront() {
        const std::string stop =
            "nginx -q -s stop -c " + shell_quote((dir_ / "nginx.conf").string());
        if (std::system(stop.c_str()) != 0) {
            return;  // not running
        }
        for (int i = 0; i < 500 && std::filesystem::exists(dir_ / "nginx.pid"); ++i) {
            std::this_thread::sleep_for(milliseconds(10));
        }
    }
    NginxFront(const NginxFront&) = delete;
    NginxFront& operator=(const NginxFront&) = delete;

    // The connect-to entry that sends a host's requests to nginx.
    std::string route(const std::string& host) const {
        const int port = host == "api.modrinth.com" ? api_port_ : cdn_port_;
        return host + ":443:127.0.0.1:" + std::to_string(port);
    }

    // The clients' connections to each host so far, as nginx logged their requests.
    std::pair<size_t, size_t> connections() const {
        std::set<std::string> api;
        std::set<std::string> cdn;
        std::ifstream log(dir_ / "access.log");
        int port = 0;
        std::string connection;
        while (log >> port >> connection) {
            if (port == api_port_ || port == cdn_port_) {
                (port == api_port_ ? api : cdn).insert(connection);
            }
        }
        return {api.size(), cdn.size()};
    }

  private:
    std::filesystem::path dir_;
    int api_port_;
    int cdn_port_;
};

// ---------------------------------------------------------------------------------------------
// One run and its figures.

struct Figures {
    std::string name;
    double wall_s = 0;
    std::optional<double> curl_s;  // the same requests through curl --parallel-max 8
    // The same requests, each host's first alone, then the rest through curl --parallel-max 8.
    std::optional<double> curl_first_alone_s;
    size_t api_requests = 0;
    size_t cdn_requests = 0;
    size_t api_connections = 0;
    size_t cdn_connections = 0;
    // Through a front: curl --parallel-max 8's own connections to each host.
    std::optional<std::pair<size_t, size_t>> curl_connections;
    int files_expected = 0;
    int files_installed = 0;
    int refused = 0;
    int wait_lines = 0;
    long long waited_s = 0;  // sum of the announced waits
    std::vector<std::string> failures;
};

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A request the program sent, as curl sends it again.
struct Replayed {
    std::string host;    // the name the program asked for
    std::string route;   // curl's connect-to entry to the loopback server
    std::string target;  // path and query
    bool head = false;
};

// The requests each server saw, in the order it saw them (the catalogue's first, then the file
// host's), taken before curl adds its own.
std::vector<std::vector<Replayed>> program_requests(const Hosts& hosts, const NginxFront* front) {
    std::vector<std::vector<Replayed>> per_host;
    for (const auto* server : {&hosts.api, &hosts.cdn}) {
        const std::string host = server == &hosts.api ? "api.modrinth.com" : "cdn.modrinth.com";
        const std::string route = front != nullptr ? front->route(host) : server->route(host);
        std::vector<Replayed>& requests = per_host.emplace_back();
        for (const auto& request : server->requests()) {
            requests.push_back({host, route, request.target, request.method == "HEAD"});
        }
    }
    return per_host;
}

// Sends `batches` one after the other, each through one curl with 8 transfers in parallel over
// kept-alive connections (its config written to `dir`/`name`-N.config); the wall time of them
// all, or nullopt when a curl failed.
std::optional<double> time_curl(const std::filesystem::path& dir, const std::string& name,
                                const std::vector<std::vector<Replayed>>& batches) {
    const std::string ca = morvane_test::test_ca_file();
    std::vector<std::string> commands;
    for (const auto& batch : batches) {
        if (batch.empty()) {
            continue;
        }
        const auto path = dir / (name + "-" + std::to_string(commands.size() + 1) + ".config");
        std::ofstream config(path);
        for (size_t i = 0; i < batch.size(); ++i) {
            if (i > 0) {
                config << "next\n";
            }
            config << "url = \"https://" << batch[i].host << batch[i].target << "\"\n"
                   << "connect-to = \"" << batch[i].route << "\"\n"
                   << "cacert = \"" << ca << "\"\n"
                   << "output = \"/dev/null\"\n"
                   << "silent\n";
            if (batch[i].head) {
                config << "head\n";
            }
        }
        config.close();
        commands.push_back("curl --parallel --parallel-max 8 --config " +
                           shell_quote(path.string()) + " >/dev/null 2>&1");
    }
    if (commands.empty()) {
        return 0.0;
    }
    const auto started = Clock::now();
    for (const auto& command : commands) {
        if (std::system(command.c_str()) != 0) {
            return std::nullopt;
        }
    }
    return std::chrono::duration<double>(Clock::now() - started).count();
}

// All the requests in one curl: 8 at a time from the start, to both hosts.
std::optional<double> replay_with_curl(const std::filesystem::path& dir,
                                       const std::vector<std::vector<Replayed>>& per_host) {
    std::vector<Replayed> all;
    for (const auto& requests : per_host) {
        all.insert(all.end(), requests.begin(), requests.end());
    }
    return time_curl(dir, "curl", {all});
}

// The requests as the program may send them at best: a host's first request goes alone, and
// only once it is answered do up to 8 go at a time. curl cannot hold transfers back inside one
// run until another is done, so this takes two runs: the first sends each host's first request
// (both hosts' together, each alone to its host, as the program may have the two in flight at
// once), the second all the rest, 8 at a time. curl runs share no connections, so each host
// sees at most 1 + 8, as the program's 8 requests ahead and its own open at most 9; the
// second curl's start-up is in the time, as the program's own start is in its wall time.
std::optional<double> replay_first_alone(const std::filesystem::path& dir,
                                         const std::vector<std::vector<Replayed>>& per_host) {
    std::vector<Replayed> first;
    std::vector<Replayed> rest;
    for (const auto& requests : per_host) {
        for (size_t i = 0; i < requests.size(); ++i) {
            (i == 0 ? first : rest).push_back(requests[i]);
        }
    }
    return time_curl(dir, "curl-first-alone", {first, rest});
}

// Runs the program once in `dir` against fresh hosts and measures it; with `replay`, the same
// requests are then sent through curl, both ways.
Figures run_once(const std::string& name, const Catalogue& catalogue, const Options& options,
                 Quota quota, const std::filesystem::path& dir, bool replay) {
    HostState state;
    state.conn_delay = milliseconds(options.conn_delay_ms);
    state.req_delay = milliseconds(options.req_delay_ms);
    state.quota = quota;
    Hosts hosts(catalogue, state, options.thread_per_connection);
    std::optional<NginxFront> front;
    if (options.front != "none") {
        front.emplace(hosts, dir, options.front == "h2");
    }
    const std::string api_route =
        front ? front->route("api.modrinth.com") : hosts.api.route("api.modrinth.com");
    const std::string cdn_route =
        front ? front->route("cdn.modrinth.com") : hosts.cdn.route("cdn.modrinth.com");

    const std::vector<std::string> env = {"MORVANE_TEST_CONNECT_TO=" + api_route + "," + cdn_route,
                                          "MORVANE_TEST_CA=" + morvane_test::test_ca_file(),
                                          "MORVANE_TEST_RETRY_SCALE=1"};
    const auto started = Clock::now();
    const auto result = morvane_test::run_program(dir, MORVANE_SEAMED_BINARY, {}, env);
    Figures f;
    f.name = name;
    f.wall_s = std::chrono::duration<double>(Clock::now() - started).count();

    if (result.status != 0) {
        f.failures.push_back("exit status " + std::to_string(result.status) +
                             ", stderr: " + result.err);
    }
    std::istringstream out(result.out);
    std::map<std::string, int> searched;  // slug -> searches printed, one query each
    int searches = 0;
    for (std::string line; std::getline(out, line);) {
        const std::string searching = "Searching for ";
        if (starts_with(line, searching)) {
            ++searched[line.substr(searching.size(),
                                   line.find(' ', searching.size()) - searching.size())];
            ++searches;
        }
        const std::string waiting = "Rate limit reached, waiting ";
        if (starts_with(line, waiting)) {
            ++f.wait_lines;
            f.waited_s += std::atoll(line.c_str() + waiting.size());
        }
        const std::string skipped = "No valid version found for ";
        if (starts_with(line, skipped)) {
            const std::string what = line.substr(skipped.size());
            if (catalogue.unknown.count(what.substr(0, what.rfind(". Skipping..."))) == 0) {
                f.failures.push_back("\"" + line + "\" for a project that exists");
            }
        }
    }

    const auto present = morvane_test::list_dir(dir / "mods");
    f.files_expected = static_cast<int>(catalogue.projects.size());
    for (const auto& project : catalogue.projects) {
        if (!std::binary_search(present.begin(), present.end(), project.file)) {
            f.failures.push_back(project.file + " missing from mods/");
        } else if (morvane_test::read_file(dir / "mods" / project.file) !=
                   file_bytes(project.file, catalogue.file_bytes)) {
            f.failures.push_back(project.file + " has the wrong content");
        } else {
            ++f.files_installed;
        }
    }
    if (present.size() != catalogue.projects.size()) {
        f.failures.push_back("mods/ holds " + std::to_string(present.size()) + " entries");
    }

    // Every catalogue address is asked once for each search printed for it (a 429 aside), as
    // a run that does one thing at a time asks it; every file once by HEAD and once by GET;
    // over at most 9 connections per host.
    std::map<std::string, int> asked;  // slug -> requests
    for (const auto& request : hosts.api.requests()) {
        const std::string prefix = "/v2/project/";
        const size_t end = request.target.find("/version");
        ++asked[request.target.substr(prefix.size(), end - prefix.size())];
    }
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        f.refused = state.refused;
    }
    f.api_requests = hosts.api.requests().size();
    f.cdn_requests = hosts.cdn.requests().size();
    if (f.api_requests != static_cast<size_t>(searches + f.refused)) {
        f.failures.push_back(std::to_string(f.api_requests) + " catalogue requests for " +
                             std::to_string(searches) + " searches and " +
                             std::to_string(f.refused) + " refusals");
    }
    for (const auto& [slug, count] : searched) {
        if (asked[slug] < count) {
            f.failures.push_back(slug + " asked " + std::to_string(asked[slug]) + " times for " +
                                 std::to_string(count) + " searches");
        }
    }
    std::map<std::string, std::pair<int, int>> files;  // target -> HEADs, GETs
    for (const auto& request : hosts.cdn.requests()) {
        auto& counts = files[request.target];
        (request.method == "HEAD" ? counts.first : counts.second) += 1;
    }
    for (const auto& [target, counts] : files) {
        if (counts.first != 1 || counts.second != 1) {
            f.failures.push_back(target + " asked " + std::to_string(counts.first) +
                                 " times by HEAD and " + std::to_string(counts.second) +
                                 " times by GET");
        }
    }
    f.api_connections = hosts.api.connections();
    f.cdn_connections = hosts.cdn.connections();
    if (front) {
        std::tie(f.api_connections, f.cdn_connections) = front->connections();
    }
    if (f.api_connections > kMaxConnectionsPerHost || f.cdn_connections > kMaxConnectionsPerHost) {
        f.failures.push_back("more than 9 connections to a host");
    }
    if (replay) {
        const auto requests = program_requests(hosts, front ? &*front : nullptr);
        f.curl_s = replay_with_curl(dir, requests);
        if (!f.curl_s) {
            f.failures.push_back("curl could not replay the requests");
        }
        if (front) {
            const auto [api, cdn] = front->connections();
            f.curl_connections = {api - f.api_connections, cdn - f.cdn_connections};
        }
        f.curl_first_alone_s = replay_first_alone(dir, requests);
        if (!f.curl_first_alone_s) {
            f.failures.push_back("curl could not replay the requests, each host's first alone");
        }
    }
    return f;
}

void write_setup(const std::filesystem::path& dir, const Catalogue& catalogue) {
    std::string list = "[";
    for (size_t i = 0; i < catalogue.listed.size(); ++i) {
        list += (i ? ",\"" : "\"") + catalogue.listed[i] + "\"";
    }
    list += "]";
    morvane_test::write_file(dir / "morvane_conf.json",
                             R"({"client_type":"client","mod_lists":["list.json"]})");
    morvane_test::write_file(dir / "list.json",
                             R"({"client":)" + list + R"(,"both":[],"loader":"l","version":"V"})");
}

// ---------------------------------------------------------------------------------------------
// Report.

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The program's wall time over a baseline's, when there is one.
std::optional<double> ratio_to(const Figures& f, const std::optional<double>& baseline_s) {
    if (!baseline_s || *baseline_s <= 0) {
        return std::nullopt;
    }
    return f.wall_s / *baseline_s;
}

std::string seconds_or_dash(const std::optional<double>& value) {
    return value ? fixed(*value, 2) + " s" : "-";
}

std::string ratio_or_dash(const std::optional<double>& value) {
    return value ? fixed(*value, 2) : "-";
}

void print_table(const std::vector<Figures>& rows, const Options& options) {
    std::printf(
        "| Run | Wall time | curl --parallel-max 8 | program / curl | curl, each host's first "
        "alone | program / curl (first alone) | Requests api / cdn | Connections api / cdn | "
        "Files installed | 429 answers | Wait lines (announced) |\n");
    std::printf("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
    for (const auto& f : rows) {
        std::printf(
            "| %s | %s s | %s | %s | %s | %s | %zu / %zu | %zu / %zu | %d / %d | %d | %d (%lld s) "
            "|\n",
            f.name.c_str(), fixed(f.wall_s, 2).c_str(), seconds_or_dash(f.curl_s).c_str(),
            ratio_or_dash(ratio_to(f, f.curl_s)).c_str(),
            seconds_or_dash(f.curl_first_alone_s).c_str(),
            ratio_or_dash(ratio_to(f, f.curl_first_alone_s)).c_str(), f.api_requests,
            f.cdn_requests, f.api_connections, f.cdn_connections, f.files_installed,
            f.files_expected, f.refused, f.wait_lines, f.waited_s);
    }
    std::printf(
        "\n%d projects (%s), %d KiB files, delays %d ms per new connection and %d ms per "
        "request, %s; quota: %d catalogue requests per %d s window.\n",
        options.projects,
        options.listed_shape ? "all listed, a third requiring others from the list"
                             : "a tenth of them libraries",
        options.file_kib, options.conn_delay_ms, options.req_delay_ms,
        options.thread_per_connection ? "a thread per connection" : "a pool of server threads",
        options.quota, options.window_s);
    if (options.front != "none") {
        std::printf(
            "Through nginx speaking %s over TLS to the clients; curl --parallel-max 8 "
            "connected:",
            options.front == "h2" ? "HTTP/2" : "HTTP/1.1");
        for (const auto& f : rows) {
            if (f.curl_connections) {
                std::printf(" %s %zu / %zu;", f.name.c_str(), f.curl_connections->first,
                            f.curl_connections->second);
            }
        }
        std::printf("\n");
    }
}

// The median of the figures of repeated runs (by the ratio to curl --parallel-max 8, else the
// wall time), with the ranges of the wall time and of the ratio to each baseline in its name. The
// row's other baseline is that run's, not the median of its own.
Figures median_of(std::vector<Figures> runs) {
    auto key = [](const Figures& f) { return ratio_to(f, f.curl_s).value_or(f.wall_s); };
    std::sort(runs.begin(), runs.end(),
              [&](const Figures& a, const Figures& b) { return key(a) < key(b); });
    Figures median = runs[runs.size() / 2];
    if (runs.size() > 1) {
        double wall_low = runs.front().wall_s;
        double wall_high = wall_low;
        std::optional<double> alone_low;
        std::optional<double> alone_high;
        for (const auto& f : runs) {
            wall_low = std::min(wall_low, f.wall_s);
            wall_high = std::max(wall_high, f.wall_s);
            if (const auto alone = ratio_to(f, f.curl_first_alone_s)) {
                alone_low = std::min(alone_low.value_or(*alone), *alone);
                alone_high = std::max(alone_high.value_or(*alone), *alone);
            }
            for (const auto& failure : f.failures) {
                median.failures.push_back(failure);
            }
        }
        median.name += ", median of " + std::to_string(runs.size()) + " (wall " +
                       fixed(wall_low, 2) + " to " + fixed(wall_high, 2) + " s, ratio " +
                       fixed(key(runs.front()), 2) + " to " + fixed(key(runs.back()), 2);
        if (alone_low) {
            median.name += ", first alone " + fixed(*alone_low, 2) + " to " + fixed(*alone_high, 2);
        }
        median.name += ")";
    }
    return median;
}

int run(const Options& options) {
    const size_t file_size = static_cast<size_t>(options.file_kib) * 1024;
    const Catalogue catalogue = options.listed_shape
                                    ? make_listed_catalogue(options.projects, file_size)
                                    : make_catalogue(options.projects, file_size);
    std::vector<Figures> rows;
    if (options.scenario != "quota") {
        std::vector<Figures> first;
        std::vector<Figures> second;
        for (int i = 0; i < options.repeat; ++i) {
            morvane_test::TempDir dir;
            write_setup(dir.path(), catalogue);
            std::fprintf(stderr, "first run...\n");
            first.push_back(run_once("first run", catalogue, options, Quota{}, dir.path(), true));
            std::fprintf(stderr, "second run...\n");
            second.push_back(run_once("second run", catalogue, options, Quota{}, dir.path(), true));
        }
        rows.push_back(median_of(std::move(first)));
        rows.push_back(median_of(std::move(second)));
    }
    if (options.scenario != "speed") {
        morvane_test::TempDir dir;
        write_setup(dir.path(), catalogue);
        std::fprintf(stderr, "quota run: %d requests per %d s...\n", options.quota,
                     options.window_s);
        rows.push_back(run_once("quota " + std::to_string(options.quota) + " / " +
                                    std::to_string(options.window_s) + " s, first run",
                                catalogue, options,
                                Quota{options.quota, milliseconds(options.window_s * 1000LL)},
                                dir.path(), false));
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
                     "usage: morvane_bench [--scenario speed|quota|all] [--projects P] "
                     "[--req-delay-ms MS] [--conn-delay-ms MS] [--file-kib K] [--quota N] "
                     "[--window S] [--shape libraries|listed] [--threads pool|connection] "
                     "[--repeat N] [--front none|h2|h1]\n");
        return 2;
    }
    try {
        return run(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "morvane_bench: %s\n", error.what());
        return 2;
    }
}
