#include "platform/console.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "platform/files/temp_files.hpp"
#include "platform/terminal.hpp"

namespace morvane::platform::console {
namespace {

// Writes and flushes; a write that fails because nobody reads the pipe any more ends the run.
void write_out(std::FILE* stream, const std::string& text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    if (std::fflush(stream) != 0 || !written) {
        temp_files::end_if_pipe_closed();
    }
}

void write_stderr(const std::string& text) {
    write_out(stderr, text);
}

// The status line of the process: whether it is drawn and how wide the text on show is.
struct StatusLine {
    std::optional<bool> enabled;  // unset: decided from the terminal on first use
    size_t shown = 0;             // bytes of the text on show; 0: nothing on show
};

StatusLine& status_line() {
    static StatusLine state;
    return state;
}

// Whole lines from several threads: each write below holds it, so lines never interleave.
std::mutex& console_mutex() {
    static std::mutex mutex;
    return mutex;
}

bool status_enabled_locked() {
    StatusLine& state = status_line();
    if (!state.enabled) {
        state.enabled = terminal::stderr_takes_status_line();
    }
    return *state.enabled;
}

void clear_status_locked() {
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

// "YYYY/MM/DD HH:MM:SS" in local time; empty when the clock cannot be read.
std::string time_stamp(std::time_t moment) {
    char stamp[32] = {};
    const std::tm* local = std::localtime(&moment);
    if (local == nullptr || std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", local) == 0) {
        stamp[0] = '\0';
    }
    return stamp;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            out += '?';
        } else if (byte == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '?';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool status_enabled() {
    std::lock_guard lock(console_mutex());
    return status_enabled_locked();
}

void enable_status(bool enabled) {
    std::lock_guard lock(console_mutex());
    clear_status_locked();
    status_line().enabled = enabled;
}

void status(std::string_view text) {
    std::lock_guard lock(console_mutex());
    if (!status_enabled_locked()) {
        return;
    }
    StatusLine& state = status_line();
    const std::string shown = printable(text);
    std::string drawn = "\r";
    drawn += shown;
    if (state.shown > shown.size()) {
        drawn.append(state.shown - shown.size(), ' ');
    }
    state.shown = std::max(shown.size(), state.shown);
    write_stderr(drawn);
}

void clear_status() {
    std::lock_guard lock(console_mutex());
    clear_status_locked();
}

void line(std::string_view text) {
    std::lock_guard lock(console_mutex());
    clear_status_locked();
    std::string out = printable(text);
    out += '\n';
    write_out(stdout, out);
}

void stamped_line(std::string_view text) {
    std::lock_guard lock(console_mutex());
    std::fflush(stdout);
    clear_status_locked();
    std::string message = time_stamp(std::time(nullptr));
    message += ' ';
    message += printable(text);
    message += '\n';
    write_stderr(message);
}

}  // namespace morvane::platform::console
