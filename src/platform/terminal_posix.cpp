#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/terminal.hpp"

namespace morvane::platform::terminal {
namespace {

bool stderr_is_terminal() {
    return isatty(fileno(stderr)) != 0;
}

}  // namespace

bool stderr_takes_status_line() {
    const char* term = std::getenv("TERM");
    return stderr_is_terminal() && (term == nullptr || std::string_view(term) != "dumb");
}

// Bytes pass through unchanged and terminals take them as they are.
ConsoleSession::ConsoleSession() = default;
ConsoleSession::~ConsoleSession() = default;

}  // namespace morvane::platform::terminal
