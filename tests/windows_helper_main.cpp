// Small Windows programs for the tests, run under Wine. Windows only.
//
//   morvane_test_helper hold FILE READY [MILLISECONDS]
//       Holds FILE open the way a running game holds its mods, without delete sharing (nobody can
//       delete it meanwhile); creates the file READY once it does, and holds FILE until standard
//       input ends. With MILLISECONDS, as a virus scanner holds a file it reads: from the first
//       byte on standard input, only that long more (or until standard input ends).
//   morvane_test_helper interrupted FOLDER READY
//       Installs the program's interrupt handling, creates a temporary file in FOLDER as a
//       download does, writes its path to READY, and waits 60 s for an interrupt to end it
//       (exit status 3 if none comes).

#include <windows.h>

#include <cwchar>
#include <string>

#include "platform/files/files.hpp"
#include "platform/files/temp_files.hpp"

namespace {

bool write_ready(const wchar_t* path, const std::string& text) {
    HANDLE ready =
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const bool ok =
        WriteFile(ready, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0;
    CloseHandle(ready);
    return ok;
}

// Reads standard input until it ends.
DWORD WINAPI drain_input(void*) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[64];
    DWORD got = 0;
    while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    return 0;
}

int hold(const wchar_t* file, const wchar_t* ready, const wchar_t* milliseconds) {
    HANDLE held = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE || !write_ready(ready, "held")) {
        return 1;
    }
    if (milliseconds == nullptr) {
        drain_input(nullptr);
    } else {
        char first = 0;
        DWORD got = 0;
        if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &first, 1, &got, nullptr) && got == 1) {
            HANDLE drain = CreateThread(nullptr, 0, drain_input, nullptr, 0, nullptr);
            if (drain != nullptr) {
                WaitForSingleObject(drain,
                                    static_cast<DWORD>(std::wcstoul(milliseconds, nullptr, 10)));
                CloseHandle(drain);
            }
        }
    }
    CloseHandle(held);
    return 0;
}

int interrupted(const wchar_t* folder, const wchar_t* ready) {
    namespace files = morvane::platform::files;
    morvane::platform::temp_files::remove_on_interrupt();
    auto temp = morvane::platform::temp_files::TempFile::create(folder, "mod.jar");
    if (!temp || !write_ready(ready, files::utf8_name(temp->path()))) {
        return 1;
    }
    Sleep(60'000);
    return 3;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if ((argc == 4 || argc == 5) && std::wstring(argv[1]) == L"hold") {
        return hold(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    }
    if (argc == 4 && std::wstring(argv[1]) == L"interrupted") {
        return interrupted(argv[2], argv[3]);
    }
    return 2;
}
