#include "platform/win32.hpp"

#include <windows.h>

namespace morvane::platform::win32 {

std::wstring widen(std::string_view text) {
    // A length of 0 is an error to the API, so empty text is answered here.
    if (text.empty()) {
        return {};
    }
    // Passing the size means the view needs no terminator and none is counted in the result.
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

std::vector<std::string> split_command_line(std::wstring_view command) {
    std::vector<std::string> texts;
    std::size_t i = 0;
    // The program's name: up to the closing quote when it begins with one, else up to white
    // space; backslashes are plain characters in it.
    if (i < command.size() && command[i] == L'"') {
        i = command.find(L'"', 1);
        i = i == std::wstring_view::npos ? command.size() : i + 1;
    } else {
        while (i < command.size() && command[i] != L' ' && command[i] != L'\t') {
            ++i;
        }
    }
    // The arguments: white space outside quotes ends one; 2n backslashes before a quote stand
    // for n and the quote opens or closes a quoted part, 2n+1 for n and a quote; "" inside a
    // quoted part is a quote; other backslashes are themselves.
    while (true) {
        while (i < command.size() && (command[i] == L' ' || command[i] == L'\t')) {
            ++i;
        }
        if (i >= command.size()) {
            break;
        }
        std::wstring argument;
        bool quoted = false;
        while (i < command.size() && (quoted || (command[i] != L' ' && command[i] != L'\t'))) {
            if (command[i] == L'\\') {
                std::size_t slashes = 0;
                while (i < command.size() && command[i] == L'\\') {
                    ++slashes;
                    ++i;
                }
                if (i < command.size() && command[i] == L'"') {
                    argument.append(slashes / 2, L'\\');
                    if (slashes % 2 == 1) {
                        argument += L'"';
                        ++i;
                    }
                } else {
                    argument.append(slashes, L'\\');
                }
            } else if (command[i] == L'"') {
                if (quoted && i + 1 < command.size() && command[i + 1] == L'"') {
                    argument += L'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                argument += command[i++];
            }
        }
        texts.push_back(narrow(argument));
    }
    return texts;
}

}  // namespace morvane::platform::win32
