/*
 * Allows a redrawn status line only if the platform's isatty call accepts standard error and TERM
 * is not "dumb"; an unset TERM does not forbid it.
 */
#include "platform/terminal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace morvane::platform::terminal {

bool stderr_is_terminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

bool stderr_takes_status_line() {
    const char* term = std::getenv("TERM");
    return stderr_is_terminal() && (term == nullptr || std::string_view(term) != "dumb");
}

}  // namespace morvane::platform::terminal
