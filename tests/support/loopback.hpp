// Loopback HTTP(S) servers for the tests, and the way the program's requests reach them.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
    // Binds and starts serving; throws when the server cannot start (so the test fails).
    void start();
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
    Scheme scheme_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<SeenRequest> seen_;
    std::set<int> ports_;
};

// Points the HTTP layer at loopback servers: connect-to entries plus the test CA.
void route_to(const std::vector<std::string>& connect_to);
std::string test_ca_file();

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
// Names of the entries of a folder, sorted; empty when it does not exist.
std::vector<std::string> list_dir(const std::filesystem::path& path);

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

}  // namespace morvane_test
