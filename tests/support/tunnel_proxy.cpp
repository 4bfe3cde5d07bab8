#include "tunnel_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "socket.hpp"

namespace morvane_test {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds how long the accept and relay loops wait before they look at stop_ again.
constexpr int kPollMs = 100;
constexpr auto kIdle = std::chrono::seconds(5);
constexpr auto kLifetime = std::chrono::seconds(60);
// Counts connections accepted, not those open: after the 16th, serve stops accepting and waits for
// their threads.
constexpr int kMaxConnections = 16;
constexpr std::size_t kMaxHead = 16 * 1024;

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address go in network byte order; port 0 lets the system choose a free one.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A TCP socket bound to 127.0.0.1 on a free port; -1 on failure.
int bound_socket(int& port) {
    Socket s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (s.fd() < 0 || bind(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    port = ntohs(address.sin_port);
    // Hands the descriptor to the caller; on the failure path above, Socket closes it instead.
    return s.release();
}

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    // A hangup or an error also makes poll return above zero, and the recv or accept that follows
    // then reports it.
    return poll(&p, 1, timeout_ms) > 0;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// The value of a header in a request head, by its lower-case name; "" when it is not there.
std::string header_value(const std::string& head, const std::string& name) {
    // `at` stands on the line break before the header to read, which skips the request line. In
    // "CONNECT h:443 HTTP/1.1\r\nHost: h" it is 22, so the header starts at 24 and "host" gives
    // "h".
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t end = head.find("\r\n", at + 2);
        const std::string header =
            head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
        // Moves on before the `continue` below, which would otherwise read the same header for
        // ever.
        at = end;
        const std::size_t colon = header.find(':');
        if (colon == std::string::npos || colon != name.size()) {
            continue;
        }
        std::string key = header.substr(0, colon);
        for (char& c : key) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (key == name) {
            const std::size_t value = header.find_first_not_of(" \t", colon + 1);
            return value == std::string::npos ? "" : header.substr(value);
        }
    }
    return "";
}

}  // namespace

TunnelProxy::TunnelProxy(int upstream_port) : upstream_port_(upstream_port) {}

TunnelProxy::~TunnelProxy() {
    // Set before the join, since the serving thread and its connections end on it. The listener is
    // closed only once no thread can be polling it.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (listener_ >= 0) {
        close(listener_);
    }
}

void TunnelProxy::start() {
    listener_ = bound_socket(port_);
    // Listening begins before the thread starts, so a client can connect as soon as start returns.
    if (listener_ < 0 || listen(listener_, 8) != 0) {
        throw std::runtime_error("tunnel proxy: cannot listen");
    }
    thread_ = std::thread([this] { serve(); });
}

std::string TunnelProxy::address() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> TunnelProxy::request_lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

void TunnelProxy::serve() {
    const auto end = Clock::now() + kLifetime;
    std::vector<std::thread> connections;
    for (int served = 0; served < kMaxConnections && !stop_ && Clock::now() < end;) {
        if (!readable(listener_, kPollMs)) {
            continue;
        }
        const int client = accept(listener_, nullptr, nullptr);
        if (client >= 0) {
            ++served;
            connections.emplace_back([this, client] { handle(client); });
        }
    }
    // The connection threads use this object's members, so serve waits for them before it ends.
    for (auto& connection : connections) {
        connection.join();
    }
}

std::map<int, std::string> TunnelProxy::tunnels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tunnels_;
}

std::vector<std::string> TunnelProxy::credentials() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return credentials_;
}

void TunnelProxy::handle(int client_fd) {
    Socket client(client_fd);
    std::string head;
    std::size_t head_end = std::string::npos;
    std::string line;
    for (;;) {
        while ((head_end = head.find("\r\n\r\n")) == std::string::npos) {
            char buffer[4096];
            // Each wait for more of the head lasts at most 100 * 50 = 5000 ms.
            if (stop_ || head.size() > kMaxHead || !readable(client.fd(), kPollMs * 50)) {
                return;
            }
            const ssize_t got = recv(client.fd(), buffer, sizeof buffer, 0);
            if (got <= 0) {
                return;
            }
            head.append(buffer, static_cast<std::size_t>(got));
        }
        line = head.substr(0, head.find("\r\n"));
        const std::string credentials =
            header_value(head.substr(0, head_end), "proxy-authorization");
        {
            // Refused attempts are recorded too, and both lists grow together: entry i of each
            // belongs to the same request, with "" where no credentials came.
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
            credentials_.push_back(credentials);
        }
        if (required_.empty() || credentials == required_) {
            break;
        }
        // A request body is not expected: CONNECT and GET have none here.
        head.erase(0, head_end + 4);
        // The empty body is announced with Content-Length: 0, so the client can try again on this
        // same connection, and the loop reads its next head.
        if (!send_all(client.fd(),
                      "HTTP/1.1 407 Proxy Authentication Required\r\n"
                      "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n")) {
            return;
        }
    }
    Socket upstream(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address = loopback(upstream_port_);
    if (upstream.fd() < 0 ||
        connect(upstream.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        send_all(client.fd(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    // A CONNECT head is meant for the proxy and is answered here; another request goes upstream
    // unchanged, head included.
    if (line.rfind("CONNECT ", 0) == 0) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (getsockname(upstream.fd(), reinterpret_cast<sockaddr*>(&local), &length) == 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            // The key is the local port of the upstream connection, which the upstream server sees
            // as its peer's port. It is stored before the 200 leaves, so the entry exists before
            // the client sends on the strength of that answer.
            tunnels_[ntohs(local.sin_port)] = line;
        }
        if (!send_all(client.fd(), "HTTP/1.1 200 Connection established\r\n\r\n") ||
            !send_all(upstream.fd(), std::string_view(head).substr(head_end + 4))) {
            return;
        }
    } else if (!send_all(upstream.fd(), head)) {
        return;
    }
    relay(client.fd(), upstream.fd());
}

void TunnelProxy::relay(int a, int b) {
    // Bytes in either direction renew this time; five seconds without any end the relay.
    auto last = Clock::now();
    while (!stop_ && Clock::now() - last < kIdle) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (poll(fds, 2, kPollMs) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // A hangup or error shows up here without having been asked for, and recv then returns
            // 0 or less, which ends both directions.
            if (fds[i].revents == 0) {
                continue;
            }
            char buffer[16384];
            const ssize_t got = recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (got <= 0 ||
                !send_all(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(got)))) {
                return;
            }
            last = Clock::now();
        }
    }
}

int unused_port() {
    int port = 0;
    // The socket is bound but does not listen, and it is closed on return, which gives the port
    // back.
    Socket bound(bound_socket(port));
    if (bound.fd() < 0) {
        throw std::runtime_error("cannot find an unused port");
    }
    return port;
}

}  // namespace morvane_test
