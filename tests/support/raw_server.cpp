#include "raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "loopback.hpp"
#include "socket.hpp"

namespace morvane_test {
namespace {

constexpr int kPollMs = 100;
constexpr int kIdleMs = 10'000;  // a connection on which nothing comes for this long is closed
constexpr std::size_t kMaxHead = 64 * 1024;

struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using Ssl = std::unique_ptr<SSL, SslDeleter>;

// The IPv4 address the hosts file gives a name, or loopback when the program is routed by the
// test seam.
std::string listen_address(const std::string& host) {
    if (!routed_by_hosts_file()) {
        return "127.0.0.1";
    }
    return hosts_file_address(host);
}

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

// Sends what has gathered in a memory BIO, in one send where the socket takes it all.
bool flush(BIO* gathered, int fd) {
    char* bytes = nullptr;
    const long size = BIO_get_mem_data(gathered, &bytes);
    std::string_view left(bytes, size > 0 ? static_cast<std::size_t>(size) : 0);
    while (!left.empty()) {
        const ssize_t sent = send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        left.remove_prefix(static_cast<std::size_t>(sent));
    }
    return BIO_reset(gathered) == 1;
}

// The method and target of a request head's first line.
RawRequest parse_request_line(std::string_view head, int connection) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const auto space = line.find(' ');
    const auto second = line.find(' ', space == std::string_view::npos ? space : space + 1);
    RawRequest request;
    request.connection = connection;
    request.head = std::string(head) + "\r\n";
    request.method = std::string(line.substr(0, space));
    if (space != std::string_view::npos) {
        request.target = std::string(line.substr(space + 1, second - space - 1));
    }
    return request;
}

}  // namespace

void RawServer::TlsDeleter::operator()(ssl_ctx_st* context) const {
    SSL_CTX_free(context);
}

RawServer::RawServer(Answer answer) : answer_(std::move(answer)) {}

RawServer::~RawServer() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (listener_ >= 0) {
        close(listener_);
    }
}

void RawServer::start(const std::string& host) {
    const std::string certs = MORVANE_TEST_CERTS;
    const std::string name = routed_by_hosts_file() ? "hosts" : "server";
    tls_.reset(SSL_CTX_new(TLS_server_method()));
    if (!tls_ ||
        SSL_CTX_use_certificate_chain_file(tls_.get(), (certs + "/" + name + ".pem").c_str()) !=
            1 ||
        SSL_CTX_use_PrivateKey_file(tls_.get(), (certs + "/" + name + ".key").c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("raw server: cannot load its certificate");
    }
    const std::string address = listen_address(host);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(static_cast<std::uint16_t>(routed_by_hosts_file() ? 443 : 0));
    inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
    socklen_t length = sizeof bound;
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    // The connections it closes wait out their time on the port; with SO_REUSEPORT, which they
    // take from the listener, they do not keep the tests' httplib servers (which bind with
    // SO_REUSEPORT alone) from binding the same address and port next.
    const int yes = 1;
    if (listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        setsockopt(listener_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) != 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        throw std::runtime_error("raw server: cannot listen on " + address);
    }
    port_ = ntohs(bound.sin_port);
    thread_ = std::thread([this] { serve(); });
}

std::string RawServer::route(const std::string& host) const {
    return host + ":443:127.0.0.1:" + std::to_string(port_);
}

std::vector<RawRequest> RawServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

void RawServer::serve() {
    std::vector<std::thread> connections;
    for (int accepted = 0; !stop_;) {
        if (!readable(listener_, kPollMs)) {
            continue;
        }
        const int client = accept(listener_, nullptr, nullptr);
        if (client >= 0) {
            ++accepted;
            connections.emplace_back([this, client, accepted] { handle(client, accepted); });
        }
    }
    for (auto& connection : connections) {
        connection.join();
    }
}

void RawServer::handle(int client_fd, int connection) {
    const Socket client(client_fd);
    // Bounds the handshake and each write, so that a client that stops reading cannot hold the
    // server.
    const timeval limit{5, 0};
    setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const Ssl ssl(SSL_new(tls_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), client.fd()) != 1 || SSL_accept(ssl.get()) != 1) {
        return;
    }
    // From now on what is written gathers here, and each answer leaves in one send.
    BIO* outgoing = BIO_new(BIO_s_mem());
    if (outgoing == nullptr) {
        return;
    }
    SSL_set0_wbio(ssl.get(), outgoing);  // owned by `ssl` from now on
    std::string received;
    for (;;) {
        std::size_t head_end = std::string::npos;
        while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
            int waited = 0;
            while (SSL_pending(ssl.get()) == 0 && !readable(client.fd(), kPollMs)) {
                waited += kPollMs;
                if (stop_ || waited >= kIdleMs) {
                    return;
                }
            }
            char buffer[4096];
            const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (got <= 0 || received.size() > kMaxHead) {
                return;
            }
            received.append(buffer, static_cast<std::size_t>(got));
        }
        RawRequest request =
            parse_request_line(std::string_view(received).substr(0, head_end), connection);
        received.erase(0, head_end + 4);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(request);
        }
        const RawAnswer answer = answer_(request);
        for (const auto& piece : answer.pieces) {
            if (!piece.empty() &&
                SSL_write(ssl.get(), piece.data(), static_cast<int>(piece.size())) <= 0) {
                return;
            }
        }
        if (answer.close && answer.close_notify) {
            SSL_shutdown(ssl.get());
        }
        if (!flush(outgoing, client.fd()) || answer.close) {
            return;
        }
    }
}

}  // namespace morvane_test
