// Windows variant of the interrupt handling for temporary files: a fixed list of UTF-16 paths
// that a console control handler reads without allocating or locking, and a handler for the
// console's Ctrl-C, Ctrl-Break, close and shutdown events that deletes what is listed and then
// leaves the event to the handlers after it, in the end the system's own, which ends the process
// as the event would have (status STATUS_CONTROL_C_EXIT).
//
// The system runs the handler on a thread of its own while the others go on. A process started
// with Ctrl-C ignored (a new process group, or an inherited setting) never sees that event, so
// it stays ignored. The log-off event reaches only services and processes they start, which it
// does not end: it is left alone.

#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/temp_files.hpp"

namespace morvane::platform::temp_files {
namespace {

constexpr int kSlots = 64;
constexpr std::size_t kPathChars = 2048;  // UTF-16 units, with the terminating NUL: 4 KiB

enum SlotState : int { kFree, kFilling, kListed };

struct Slot {
    std::atomic<int> state{kFree};
    wchar_t path[kPathChars];
};

Slot slots[kSlots];

static_assert(std::atomic<int>::is_always_lock_free, "a control handler reads the slot states");

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            for (Slot& slot : slots) {
                if (slot.state.load(std::memory_order_acquire) == kListed) {
                    DeleteFileW(slot.path);
                }
            }
            break;
        default:
            break;
    }
    // Not handled: the next handler, and finally the system's, ends the process.
    return FALSE;
}

// The form DeleteFileW takes for an absolute path of any length: one as long as MAX_PATH or
// longer needs the "\\?\" prefix on systems where long paths are not enabled.
std::wstring deletable(const std::wstring& absolute) {
    if (absolute.size() < MAX_PATH || absolute.rfind(L"\\\\?\\", 0) == 0) {
        return absolute;
    }
    if (absolute.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + absolute.substr(2);  // \\server\share\...
    }
    return L"\\\\?\\" + absolute;
}

}  // namespace

void remove_on_interrupt() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

Registration::Registration(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    const std::wstring text = deletable(ec ? path.native() : absolute.native());
    if (text.size() >= kPathChars) {
        return;
    }
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (slots[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) {
            std::memcpy(slots[i].path, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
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
