// POSIX variant of the interrupt handling for temporary files: a fixed list of paths that a
// signal handler can read without allocating or locking, and handlers for SIGINT, SIGTERM and
// SIGHUP that unlink what is listed and then let the signal take its default course.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <system_error>

#include "platform/temp_files.hpp"

namespace morvane::platform::temp_files {
namespace {

constexpr int kSlots = 64;
constexpr std::size_t kPathBytes = 4096;  // with the terminating NUL

enum SlotState : int { kFree, kFilling, kListed };

struct Slot {
    std::atomic<int> state{kFree};
    char path[kPathBytes];
};

Slot slots[kSlots];

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the slot states");

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void on_interrupt(int signal_number) {
    for (Slot& slot : slots) {
        if (slot.state.load(std::memory_order_acquire) == kListed) {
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

Registration::Registration(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    const std::string& text = ec ? path.native() : absolute.native();
    if (text.size() >= kPathBytes) {
        return;
    }
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (slots[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) {
            std::memcpy(slots[i].path, text.c_str(), text.size() + 1);
            slots[i].state.store(kListed, std::memory_order_release);
            slot_ = i;
            return;
        }
    }
}

Registration::~Registration() {
    release();
}

Registration::Registration(Registration&& other) noexcept : slot_(other.slot_) {
    other.slot_ = -1;
}

Registration& Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        release();
        slot_ = other.slot_;
        other.slot_ = -1;
    }
    return *this;
}

void Registration::release() {
    if (slot_ >= 0) {
        slots[slot_].state.store(kFree, std::memory_order_release);
        slot_ = -1;
    }
}

}  // namespace morvane::platform::temp_files
