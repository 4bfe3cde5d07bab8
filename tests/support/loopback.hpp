// Loopback HTTP(S) servers for the tests, and the way the program's requests reach them.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/http.hpp"
#include "temp_dir.hpp"
#include "test_settings.hpp"

namespace morvane_test {

// One request as the server saw it.
struct SeenRequest {
    std::string method;
    std::string target;  // path and query as sent
    httplib::Headers headers;
    int remote_port = 0;
};

// A server on 127.0.0.1 with a free port, HTTPS or plain HTTP. Register handlers on `http()` and
// then call `start()`; the destructor stops it. An HTTPS server presents `certificate`.pem and
// .key from tests/certs: "server" is signed by the test CA, "untrusted" by a CA nobody trusts.
class LoopbackServer {
  public:
    enum class Scheme { https, http };
    explicit LoopbackServer(Scheme scheme = Scheme::https,
                            const std::string& certificate = "server");
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& http() { return *server_; }
    // Binds 127.0.0.1 on a free port and starts serving; throws when the server cannot start
    // (so the test fails).
    void start();
    // Starts as the server of a host name: like start(), or, when the program is routed by the
    // hosts file (routed_by_hosts_file()), on port 443 (80 for plain HTTP) of the address the
    // hosts file gives the name.
    void start(const std::string& host);
    // Stops serving and waits for the answers in progress; the destructor does it too.
    void stop();
    int port() const { return port_; }
    // "http://127.0.0.1:PORT" or "https://localhost:PORT"
    std::string base() const;
    // A connect-to entry that sends host:443 (or host:80 for plain HTTP) to this server.
    std::string route(const std::string& host) const;

    std::vector<SeenRequest> requests() const;
    // Distinct client connections seen so far.
    size_t connections() const;

  private:
    void listen();

    Scheme scheme_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<SeenRequest> seen_;
    std::set<int> ports_;
};

// True when the tests drive the Windows build under Wine: MORVANE_TEST_WINDOWS_BUILD names its
// folder, and run_program runs "<folder>/<name>.exe" through MORVANE_TEST_WINE (default "wine64")
// instead of the Linux program <name>. Its test programs are routed to the loopback servers as
// the Linux ones are, by the connect-to entries and the test CA of the test settings.
bool windows_build_under_wine();

// What the program's TLS library says of a server whose certificate does not name the host asked
// for, wrong.test: OpenSSL's words, or Schannel's when the tests drive the Windows build.
std::string wrong_name_error();

// The shipped program the whole-program tests run, when MORVANE_TEST_PROGRAM names one (the
// installed /usr/bin/morvane of the .deb, the zip's morvane.exe): it stands in for both the
// program and the seamed program. It has no test seam, so the tests run in a network namespace
// whose hosts file and CA bundle lead it to the loopback servers.
const char* shipped_program();

// True when the program reaches the servers through the hosts file (a shipped program): they
// listen on port 443 (80) of the names' addresses and show tests/certs/hosts.pem.
bool routed_by_hosts_file();
// The IPv4 address the hosts file gives `host`, where its test server listens when the program is
// routed by the hosts file; throws when the file names no address for it.
std::string hosts_file_address(const std::string& host);

// Points the clients and runs that tests make in this process (test_settings()) at loopback
// servers: connect-to entries plus the test CA.
void route_to(const std::vector<std::string>& connect_to);
std::string test_ca_file();

// Routes the requests of what tests make to loopback servers (as route_to) for its lifetime; then
// the test settings are as they were before, whatever way the test ends.
class ScopedRoutes {
  public:
    explicit ScopedRoutes(const std::vector<std::string>& connect_to);
    ~ScopedRoutes();
    ScopedRoutes(const ScopedRoutes&) = delete;
    ScopedRoutes& operator=(const ScopedRoutes&) = delete;

  private:
    morvane::RunSettings saved_;
};

// A file held open by another Windows process without delete sharing (nobody can delete or
// replace it meanwhile), as a running game holds its mods or a virus scanner a file it reads: the
// test helper of the Windows build (morvane_test_helper.exe), under Wine; only where
// windows_build_under_wine(). The constructor returns once the file is held (`held()`), or
// after a minute without. It is held until the object goes or, with `for_ms`, for that many
// milliseconds from `count_down()` on.
class HeldFile {
  public:
    explicit HeldFile(const std::filesystem::path& file, std::optional<int> for_ms = {});
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    bool held() const { return held_; }
    // Starts the time the file is still held (with `for_ms`); once only.
    void count_down();

  private:
    FILE* helper_ = nullptr;
    bool held_ = false;
    std::atomic<bool> counting_{false};
};

// Result of running a program.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
    std::string combined;  // stdout and stderr as one stream, from a second identical run if asked
};

// The proxy settings libcurl reads from the environment. The test process clears them when it
// starts, so that a machine's proxy never catches requests meant for loopback servers.
extern const std::vector<std::string> kProxyVariables;

// Sets an environment variable for its lifetime, then restores what was there.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Runs `program` in folder `dir` with extra environment assignments ("NAME=value"), capturing
// stdout and stderr separately. Arguments are passed as given. The proxy variables are removed
// from the program's environment unless `env` sets them.
RunResult run_program(const std::filesystem::path& dir, const std::string& program,
                      const std::vector<std::string>& args = {},
                      const std::vector<std::string>& env = {}, bool combined = false);

// Runs `program` as run_program does and, once `ready()` holds (polled, for at most 30 s), sends
// its process SIGINT (under Wine, Wine turns it into the console's Ctrl-C event). The status is
// the shell's (130 for a process that SIGINT ended); -1 when `ready()` never held (the program
// is then killed).
RunResult run_interrupted(const std::filesystem::path& dir, const std::string& program,
                          const std::vector<std::string>& env, const std::function<bool()>& ready);

// A run of a program whose output was read as it came.
struct WatchedRun {
    RunResult result;
    // When the program last wrote to its standard output (or began, if it never did), and when
    // its process ended.
    std::chrono::steady_clock::time_point last_output;
    std::chrono::steady_clock::time_point ended;
};

// Runs `program` as run_program does (standard output and error apart), reading both as the
// program writes them and handing its standard output to `on_output` as it comes.
WatchedRun run_program_watched(const std::filesystem::path& dir, const std::string& program,
                               const std::vector<std::string>& args,
                               const std::vector<std::string>& env,
                               const std::function<void(std::string_view)>& on_output = nullptr);

}  // namespace morvane_test
