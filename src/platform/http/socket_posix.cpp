/*
 * Polls once with a zero timeout; no event (0) and failure (-1) give false.
 */
#include <poll.h>

#include "platform/http/socket.hpp"

namespace morvane::platform::http {

bool bytes_waiting(std::uintptr_t socket) {
    pollfd waiting{static_cast<int>(socket), POLLIN, 0};
    return poll(&waiting, 1, 0) > 0;
}

}  // namespace morvane::platform::http
