// The program's command-line arguments as UTF-8 texts.
#pragma once

#include <string>
#include <vector>

namespace morvane::platform {

// The arguments after the program's name. On POSIX systems the bytes of `argv` as they are; on
// Windows the process's UTF-16 command line split as the C runtime splits it (argc and argv,
// in the ANSI code page, are not used there).
std::vector<std::string> arguments(int argc, char** argv);

}  // namespace morvane::platform
