/*
 * Asks WSAPoll once with a zero timeout; no event (0) and SOCKET_ERROR give false.
 */
#include <winsock2.h>

#include "platform/http/socket.hpp"

namespace morvane::platform::http {

bool bytes_waiting(std::uintptr_t socket) {
    WSAPOLLFD waiting{static_cast<SOCKET>(socket), POLLRDNORM, 0};
    return WSAPoll(&waiting, 1, 0) > 0;
}

}  // namespace morvane::platform::http
