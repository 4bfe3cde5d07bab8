#include "platform/console.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/terminal.hpp"

namespace morvane::platform::console {
namespace {

// The status line of the process: whether it is drawn and how wide the text on show is.
struct StatusLine {
    std::optional<bool> enabled;  // unset: decided from the terminal on first use
    size_t shown = 0;             // bytes of the text on show; 0: nothing on show
};

StatusLine& status_line() {
    static StatusLine state;
    return state;
}

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

bool status_enabled() {
    StatusLine& state = status_line();
    if (!state.enabled) {
        state.enabled = terminal::stderr_takes_status_line();
    }
    return *state.enabled;
}

void enable_status(bool enabled) {
    clear_status();
    status_line().enabled = enabled;
}

void status(std::string_view text) {
    if (!status_enabled()) {
        return;
    }
    StatusLine& state = status_line();
    std::string drawn = "\r";
    drawn += text;
    if (state.shown > text.size()) {
        drawn.append(state.shown - text.size(), ' ');
    }
    state.shown = std::max(text.size(), state.shown);
    write_stderr(drawn);
}

void clear_status() {
    StatusLine& state = status_line();
    if (state.shown == 0) {
        return;
    }
    std::string erase = "\r";
    erase.append(state.shown, ' ');
    erase += '\r';
    state.shown = 0;
    write_stderr(erase);
}

void line(std::string_view text) {
    clear_status();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string fatal_line(std::time_t moment, std::string_view text) {
    char stamp[32] = {};
    const std::tm* local = std::localtime(&moment);
    if (local == nullptr || std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", local) == 0) {
        stamp[0] = '\0';
    }
    std::string result = stamp;
    result += ' ';
    result += text;
    return result;
}

void fatal(std::string_view text) {
    std::fflush(stdout);
    clear_status();
    std::string message = fatal_line(std::time(nullptr), text);
    message += '\n';
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace morvane::platform::console
