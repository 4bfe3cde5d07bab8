#include "loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/http/http.hpp"

namespace morvane_test {

namespace fs = std::filesystem;

LoopbackServer::LoopbackServer(Scheme scheme, const std::string& certificate) : scheme_(scheme) {
    if (scheme == Scheme::https) {
        const std::string certs = MORVANE_TEST_CERTS;
        // Routed by the hosts file, the program trusts only the certificate made for the real
        // host names.
        const std::string name =
            routed_by_hosts_file() && certificate == "server" ? "hosts" : certificate;
        server_ = std::make_unique<httplib::SSLServer>((certs + "/" + name + ".pem").c_str(),
                                                       (certs + "/" + name + ".key").c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    server_->set_keep_alive_max_count(100000);
    // A thread per connection for all a run opens at once (work ahead keeps up to 8 per host,
    // besides the installation's own): with httplib's 8 threads a new connection would wait for
    // an idle kept-alive one to time out before its handshake is answered.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Without it every answer waits for the client's delayed acknowledgement.
    server_->set_tcp_nodelay(true);
    // Short, so that stopping a server does not wait long for a client's idle kept-alive
    // connection. A shipped program (another process, gone before the server stops) waits out
    // its retries for real, 1 s and more: the server must not close the connection meanwhile,
    // just as it is used again.
    server_->set_keep_alive_timeout(shipped_program() != nullptr ? 10 : 1);
    // Requests are recorded before they are answered, so a client never sees an answer whose
    // request is not yet on record.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({req.method, req.target, req.headers, req.remote_port});
        ports_.insert(req.remote_port);
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

LoopbackServer::~LoopbackServer() {
    stop();
}

void LoopbackServer::stop() {
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void LoopbackServer::start() {
    if (!server_->is_valid()) {
        throw std::runtime_error("loopback server: cannot load its certificate");
    }
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("loopback server: cannot bind");
    }
    listen();
}

void LoopbackServer::start(const std::string& host) {
    if (!routed_by_hosts_file()) {
        start();
        return;
    }
    const std::string address = hosts_file_address(host);
    port_ = scheme_ == Scheme::https ? 443 : 80;
    if (!server_->bind_to_port(address, port_)) {
        throw std::runtime_error("loopback server: cannot bind " + address + ":" +
                                 std::to_string(port_) + " for " + host);
    }
    listen();
}

namespace {

// Debian's httplib is a compiled library that listens with a backlog of 5: when a run opens
// more connections at once, the kernel drops the SYNs beyond it and the client sends them again
// a second later. Listening again on the bound socket gives it a longer queue.
void widen_backlog(int port) {
    for (int fd = 0; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t size = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) {
            continue;
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.ss_family != AF_INET ||
            ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) != port) {
            continue;
        }
        ::listen(fd, 256);
    }
}

}  // namespace

void LoopbackServer::listen() {
    widen_backlog(port_);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("loopback server: not serving after 10 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string LoopbackServer::base() const {
    return scheme_ == Scheme::https ? "https://localhost:" + std::to_string(port_)
                                    : "http://127.0.0.1:" + std::to_string(port_);
}

std::string LoopbackServer::route(const std::string& host) const {
    return host + (scheme_ == Scheme::https ? ":443" : ":80") +
           ":127.0.0.1:" + std::to_string(port_);
}

std::vector<SeenRequest> LoopbackServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

size_t LoopbackServer::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_.size();
}

bool windows_build_under_wine() {
    const char* folder = std::getenv("MORVANE_TEST_WINDOWS_BUILD");
    return folder != nullptr && *folder != '\0';
}

std::string wrong_name_error() {
    return windows_build_under_wine()
               ? "schannel: CertGetNameString() failed to match connection hostname (wrong.test) "
                 "against server certificate names"
               : "SSL: no alternative certificate subject name matches target host name "
                 "'wrong.test'";
}

const char* shipped_program() {
    const char* program = std::getenv("MORVANE_TEST_PROGRAM");
    return program != nullptr && *program != '\0' ? program : nullptr;
}

std::string hosts_file_address(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        throw std::runtime_error("test servers: " + host + " is not in the hosts file");
    }
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, address,
              sizeof address);
    freeaddrinfo(found);
    return address;
}

bool routed_by_hosts_file() {
    return shipped_program() != nullptr;
}

std::string test_ca_file() {
    return std::string(MORVANE_TEST_CERTS) + "/ca.pem";
}

void route_to(const std::vector<std::string>& connect_to) {
    test_settings().client.connect_to = connect_to;
    test_settings().client.ca_file = test_ca_file();
}

ScopedRoutes::ScopedRoutes(const std::vector<std::string>& connect_to) : saved_(test_settings()) {
    route_to(connect_to);
}

ScopedRoutes::~ScopedRoutes() {
    test_settings() = saved_;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* previous = std::getenv(name_.c_str())) {
        previous_ = previous;
    }
    setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

const std::vector<std::string> kProxyVariables = {"http_proxy",  "https_proxy", "HTTP_PROXY",
                                                  "HTTPS_PROXY", "all_proxy",   "ALL_PROXY",
                                                  "no_proxy",    "NO_PROXY"};

namespace {

[[maybe_unused]] const bool proxies_cleared = [] {
    for (const auto& name : kProxyVariables) {
        unsetenv(name.c_str());
    }
    return true;
}();

std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// The shell command that runs `program` as run_program describes, with its standard output and
// error going to `out` and `err` (or both to `out`). With `pid_file`, the program's process
// writes its id there first (the shell that becomes the program, or Wine running it).
std::string program_command(const fs::path& dir, const std::string& program,
                            const std::vector<std::string>& args,
                            const std::vector<std::string>& env, const fs::path& out,
                            const std::optional<fs::path>& err, const fs::path* pid_file) {
    std::string command = "cd " + quote(dir.string()) + " && env";
    for (const auto& name : kProxyVariables) {
        command += " -u " + name;
    }
    for (const auto& assignment : env) {
        command += " " + quote(assignment);
    }
    if (pid_file != nullptr) {
        command +=
            " sh -c " + quote("echo $$ > " + quote(pid_file->string()) + "; exec \"$@\"") + " sh";
    }
    const bool shipped = shipped_program() != nullptr &&
                         (program == MORVANE_BINARY || program == MORVANE_SEAMED_BINARY);
    if (windows_build_under_wine()) {
        const char* wine = std::getenv("MORVANE_TEST_WINE");
        const std::string exe = shipped ? std::string(shipped_program())
                                        : std::string(std::getenv("MORVANE_TEST_WINDOWS_BUILD")) +
                                              "/" + fs::path(program).filename().string() + ".exe";
        command +=
            " " + quote(wine != nullptr && *wine != '\0' ? wine : "wine64") + " " + quote(exe);
    } else {
        command += " " + quote(shipped ? shipped_program() : program);
    }
    for (const auto& arg : args) {
        command += " " + quote(arg);
    }
    command += " </dev/null >" + quote(out.string());
    command += err ? " 2>" + quote(err->string()) : " 2>&1";
    return command;
}

// Wine's TLS library (GnuTLS, behind its schannel) writes its own errors to the standard error of
// the process it serves, as "GnuTLS error: ..." lines, for example when a connection is closed
// while it is in use. Windows writes nothing of the kind, so under Wine those lines are not the
// program's output and are taken out of what a run captured.
std::string without_wine_noise(const std::string& text) {
    if (!windows_build_under_wine()) {
        return text;
    }
    std::string kept;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
        const std::string_view line(text.data() + start, end - start);
        if (line.rfind("GnuTLS error: ", 0) != 0) {
            kept += line;
        }
        start = end;
    }
    return kept;
}

// The exit status as a shell gives it: 128 + the signal for a process a signal ended.
int shell_status(int raw) {
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
}

}  // namespace

RunResult run_program(const fs::path& dir, const std::string& program,
                      const std::vector<std::string>& args, const std::vector<std::string>& env,
                      bool combined) {
    TempDir capture;
    const fs::path out = capture.path() / "out";
    const fs::path err = capture.path() / "err";
    const std::string command = program_command(
        dir, program, args, env, out, combined ? std::nullopt : std::optional(err), nullptr);
    int raw = std::system(command.c_str());
    RunResult result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = read_file(out);
    if (combined) {
        result.out = without_wine_noise(result.out);
        result.combined = result.out;
    } else {
        result.err = without_wine_noise(read_file(err));
    }
    return result;
}

RunResult run_interrupted(const fs::path& dir, const std::string& program,
                          const std::vector<std::string>& env, const std::function<bool()>& ready) {
    TempDir capture;
    const fs::path out = capture.path() / "out";
    const fs::path err = capture.path() / "err";
    const fs::path pid_file = capture.path() / "pid";
    const std::string command = program_command(dir, program, {}, env, out, err, &pid_file);
    // A program started with SIGINT ignored keeps ignoring it, as it should (a shell's background
    // job without job control is started so): the run starts with the default disposition,
    // whatever this process was started with. std::system hands the child the disposition it
    // found, and restores it here after the run.
    struct sigaction before {};
    sigaction(SIGINT, nullptr, &before);
    std::signal(SIGINT, SIG_DFL);
    int raw = -1;
    std::thread running([&] { raw = std::system(command.c_str()); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    RunResult result;
    const std::string pid = read_file(pid_file);
    const bool sent = ready() && !pid.empty() && kill(std::stoi(pid), SIGINT) == 0;
    if (!sent && !pid.empty()) {
        kill(std::stoi(pid), SIGKILL);  // never ready: the test fails on the status
    }
    running.join();
    sigaction(SIGINT, &before, nullptr);
    result.status = sent ? shell_status(raw) : -1;
    result.out = read_file(out);
    result.err = without_wine_noise(read_file(err));
    return result;
}

HeldFile::HeldFile(const fs::path& file, std::optional<int> for_ms) {
    const char* wine = std::getenv("MORVANE_TEST_WINE");
    const char* build = std::getenv("MORVANE_TEST_WINDOWS_BUILD");
    if (build == nullptr) {
        return;  // not under Wine: nothing holds it
    }
    const std::string helper = std::string(build) + "/morvane_test_helper.exe";
    const fs::path ready = file.string() + ".held";
    std::string command = quote(wine != nullptr && *wine != '\0' ? wine : "wine64") + " " +
                          quote(helper) + " hold " + quote(file.string()) + " " +
                          quote(ready.string());
    if (for_ms) {
        command += " " + std::to_string(*for_ms);
    }
    helper_ = popen(command.c_str(), "w");
    for (int i = 0; helper_ != nullptr && i < 600 && !fs::exists(ready); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::error_code ec;
    held_ = fs::remove(ready, ec);
}

HeldFile::~HeldFile() {
    if (helper_ != nullptr) {
        pclose(helper_);
    }
}

void HeldFile::count_down() {
    if (helper_ != nullptr && !counting_.exchange(true)) {
        std::fputc('x', helper_);
        std::fflush(helper_);
    }
}

WatchedRun run_program_watched(const fs::path& dir, const std::string& program,
                               const std::vector<std::string>& args,
                               const std::vector<std::string>& env,
                               const std::function<void(std::string_view)>& on_output) {
    using Clock = std::chrono::steady_clock;
    TempDir capture;
    const fs::path paths[2] = {capture.path() / "out", capture.path() / "err"};
    // Named pipes, which the shell opens as it would files. Held open here for reading and
    // writing, they neither block the shell's open nor come to an end before the program does.
    int pipes[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        if (mkfifo(paths[i].c_str(), 0600) != 0 ||
            (pipes[i] = open(paths[i].c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
            throw std::runtime_error("run_program_watched: cannot make a pipe for the output");
        }
    }
    int ended[2] = {-1, -1};  // written once the program has ended
    if (pipe2(ended, O_CLOEXEC) != 0) {
        throw std::runtime_error("run_program_watched: cannot make a pipe");
    }
    const std::string command =
        program_command(dir, program, args, env, paths[0], paths[1], nullptr);
    int raw = -1;
    Clock::time_point end;
    std::thread running([&] {
        raw = std::system(command.c_str());
        end = Clock::now();
        const char done = 'x';
        [[maybe_unused]] const auto written = write(ended[1], &done, 1);
    });
    std::string texts[2];
    Clock::time_point last = Clock::now();
    auto take = [&](int i) {
        char buffer[4096];
        ssize_t count;
        while ((count = read(pipes[i], buffer, sizeof buffer)) > 0) {
            texts[i].append(buffer, static_cast<size_t>(count));
            if (i == 0) {
                last = Clock::now();
                if (on_output) {
                    on_output(std::string_view(buffer, static_cast<size_t>(count)));
                }
            }
        }
    };
    for (bool over = false; !over;) {
        pollfd polls[3] = {{pipes[0], POLLIN, 0}, {pipes[1], POLLIN, 0}, {ended[0], POLLIN, 0}};
        poll(polls, 3, -1);
        over = (polls[2].revents & POLLIN) != 0;
        take(0);
        take(1);
    }
    running.join();
    for (const int fd : {pipes[0], pipes[1], ended[0], ended[1]}) {
        close(fd);
    }
    WatchedRun run;
    run.result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.result.out = texts[0];
    run.result.err = without_wine_noise(texts[1]);
    // Output read after the end was written just before it.
    run.last_output = std::min(last, end);
    run.ended = end;
    return run;
}

}  // namespace morvane_test
