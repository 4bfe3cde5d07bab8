#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/terminal.hpp"

namespace morvane::platform::terminal {
namespace {

// The output code page to put back, for a console control event that ends the process without
// unwinding (Ctrl-C, Ctrl-Break, closing the console, shutdown); 0: nothing to restore.
std::atomic<UINT> code_page_to_restore{0};

BOOL WINAPI restore_on_console_event(DWORD event) {
    if (event != CTRL_LOGOFF_EVENT) {
        if (const UINT code_page = code_page_to_restore.exchange(0)) {
            SetConsoleOutputCP(code_page);
        }
    }
    return FALSE;  // the system's handler ends the process
}

// A console (classic or Windows Terminal) answers GetConsoleMode; a pipe, a file or the NUL
// device does not, although _isatty() takes NUL for a character device.
bool stderr_is_terminal() {
    DWORD mode = 0;
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

}  // namespace

bool stderr_takes_status_line() {
    const char* term = std::getenv("TERM");
    return stderr_is_terminal() && (term == nullptr || std::string_view(term) != "dumb");
}

// Binary mode keeps "\n" from becoming "\r\n" and leaves "\r" of the status line alone; the
// console's output code page decides how it shows the UTF-8 bytes written to it.
ConsoleSession::ConsoleSession() {
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    const UINT previous = GetConsoleOutputCP();
    if (previous != 0 && previous != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        saved_output_code_page_ = previous;
        code_page_to_restore = previous;
        SetConsoleCtrlHandler(restore_on_console_event, TRUE);
    }
}

ConsoleSession::~ConsoleSession() {
    std::fflush(stdout);
    std::fflush(stderr);
    if (saved_output_code_page_ != 0) {
        SetConsoleCtrlHandler(restore_on_console_event, FALSE);
        code_page_to_restore = 0;
        SetConsoleOutputCP(saved_output_code_page_);
    }
}

}  // namespace morvane::platform::terminal
