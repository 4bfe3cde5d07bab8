// Small helpers for the Windows variants of the platform layer: text between the program's UTF-8
// and the API's UTF-16, and English texts of system error codes. Built on Windows only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvane::platform::win32 {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// The English text of a Windows error code (GetLastError()), without the final period and line
// break; "error <code>" when the system has no text for it.
std::string error_text(unsigned long code);

// The text of a failed file operation's error code: `error_text`, but for the codes with which
// Windows Security or another antivirus stops a file (225 ERROR_VIRUS_INFECTED, 226
// ERROR_VIRUS_DELETED), words that say it blocked or removed the file, and what to do.
std::string file_error_text(unsigned long code);

// The arguments of a command line, after the program's name, split as the C runtime splits them
// for argv, as UTF-8.
std::vector<std::string> split_command_line(std::wstring_view command);

}  // namespace morvane::platform::win32
