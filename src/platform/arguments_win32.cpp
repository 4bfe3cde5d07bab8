#include <windows.h>

#include <string>

#include "platform/arguments.hpp"
#include "platform/win32.hpp"

namespace morvane::platform {

std::vector<std::string> arguments(int, char**) {
    const wchar_t* line = GetCommandLineW();
    std::vector<std::string> texts;
    if (line == nullptr) {
        return texts;
    }
    const std::wstring_view command(line);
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
        texts.push_back(win32::narrow(argument));
    }
    return texts;
}

}  // namespace morvane::platform
