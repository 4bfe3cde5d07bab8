#include "platform/win32.hpp"

#include <windows.h>

namespace morvane::platform::win32 {

std::wstring widen(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, bytes.data(), length, nullptr, nullptr);
    return bytes;
}

std::string error_text(unsigned long code) {
    const DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
    std::string text;
    // English first; a system without English texts gives its own language.
    for (const DWORD language :
         {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
        wchar_t* buffer = nullptr;
        const DWORD length = FormatMessageW(flags, nullptr, code, language,
                                            reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        if (length > 0 && buffer != nullptr) {
            text = narrow(std::wstring_view(buffer, length));
        }
        if (buffer != nullptr) {
            LocalFree(buffer);
        }
        if (!text.empty()) {
            break;
        }
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    return text.empty() ? "error " + std::to_string(code) : text;
}

std::string file_error_text(unsigned long code) {
    // ERROR_VIRUS_INFECTED and ERROR_VIRUS_DELETED, which mingw-w64's headers do not define.
    constexpr unsigned long kVirusInfected = 225;
    constexpr unsigned long kVirusDeleted = 226;
    switch (code) {
        case kVirusInfected:
            return "Windows Security (or another antivirus) blocked the file as a threat (error "
                   "225); allow it there, or ask the mod's author, before running again";
        case kVirusDeleted:
            return "Windows Security (or another antivirus) removed the file as a threat (error "
                   "226); see its protection history before running again";
        default:
            return error_text(code);
    }
}

}  // namespace morvane::platform::win32
