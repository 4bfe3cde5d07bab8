// Windows variant of the interrupt handling for temporary files: a handler for the console's
// Ctrl-C, Ctrl-Break, close and shutdown events that deletes the files listed
// (temp_files_slots.hpp, UTF-16 paths read without allocating or locking) and then
// leaves the event to the handlers after it, in the end the system's own, which ends the process
// as the event would have (status STATUS_CONTROL_C_EXIT).
//
// The system runs the handler on a thread of its own while the others go on. A process started
// with Ctrl-C ignored (a new process group, or an inherited setting) never sees that event, so
// it stays ignored. The log-off event reaches only services and processes they start, which it
// does not end: it is left alone.

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/files/temp_files.hpp"
#include "platform/files/temp_files_slots.hpp"

namespace morvane::platform::temp_files {
namespace {

void delete_listed() {
    for (slots::Slot& slot : slots::table) {
        if (slot.state.load(std::memory_order_acquire) == slots::kListed) {
            DeleteFileW(slot.path);
        }
    }
}

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            delete_listed();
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

void end_if_pipe_closed() {
    const DWORD code = GetLastError();
    if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || errno == EPIPE) {
        // As an interrupt ends the run: the files go, the process ends with Ctrl-C's status.
        delete_listed();
        ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    }
}

std::filesystem::path::string_type slots::listed_form(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return deletable(ec ? path.native() : absolute.native());
}

}  // namespace morvane::platform::temp_files
