// POSIX variant of the interrupt handling for temporary files: handlers for SIGINT, SIGTERM,
// SIGHUP and SIGPIPE (a write to a pipe whose reader has gone) that unlink the files listed
// (temp_files_slots.hpp, read without allocating or locking) and then let the signal take its
// default course.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "platform/files/temp_files.hpp"
#include "platform/files/temp_files_slots.hpp"

namespace morvane::platform::temp_files {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void on_interrupt(int signal_number) {
    for (slots::Slot& slot : slots::table) {
        if (slot.state.load(std::memory_order_acquire) == slots::kListed) {
            ::unlink(slot.path);
        }
    }
    // Blocked while this handler runs, the signal is delivered again on return, now with its
    // default action: the process ends with the status the signal gives.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

}  // namespace

void remove_on_interrupt() {
    for (int signal_number : kSignals) {
        struct sigaction previous {};
        if (::sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        for (int other : kSignals) {
            sigaddset(&action.sa_mask, other);
        }
        action.sa_flags = SA_RESTART;
        ::sigaction(signal_number, &action, nullptr);
    }
}

void end_if_pipe_closed() {
    // SIGPIPE has done it, unless the process was started ignoring it: then the run goes on.
}

std::filesystem::path::string_type slots::listed_form(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return ec ? path.native() : absolute.native();
}

}  // namespace morvane::platform::temp_files
