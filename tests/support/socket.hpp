// A POSIX socket descriptor owned by the test servers: closed when it goes out of scope.
#pragma once

#include <unistd.h>

#include <utility>

namespace morvane_test {

class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

}  // namespace morvane_test
