#include <windows.h>

#include "platform/arguments.hpp"
#include "platform/win32.hpp"

namespace morvane::platform {

std::vector<std::string> arguments(int, char**) {
    const wchar_t* line = GetCommandLineW();
    return line == nullptr ? std::vector<std::string>{} : win32::split_command_line(line);
}

}  // namespace morvane::platform
