// The one look at a connection's socket that the HTTP client takes itself, apart from libcurl:
// one file per platform (socket_posix.cpp, socket_win32.cpp).
#pragma once

#include <cstdint>

namespace morvane::platform::http {

// Whether bytes wait to be read on a connected socket (the platform's socket handle as a number),
// asked without waiting.
bool bytes_waiting(std::uintptr_t socket);

}  // namespace morvane::platform::http
