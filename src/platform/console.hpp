// The console: progress lines on standard output, the one fatal line on standard error, and a
// transient status line on standard error (a download's progress) when that is a terminal.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace morvane::platform::console {

// Writes one line (the text and a line break) to standard output and flushes it at once, so a
// reader of a pipe sees it as it is printed and it stands before any later standard error line.
// A status line on show is erased first.
void line(std::string_view text);

// Writes "YYYY/MM/DD HH:MM:SS <text>" (local date and time) and a line break to standard error,
// after flushing standard output and erasing a status line on show, and ends the process with
// exit status 1.
[[noreturn]] void fatal(std::string_view text);

// The fatal line's text for a given moment, without writing it: "YYYY/MM/DD HH:MM:SS <text>".
std::string fatal_line(std::time_t moment, std::string_view text);

// Whether the status line is drawn. By default it is when standard error is a terminal whose
// TERM is not "dumb"; `enable_status` overrides that (tests force it on or off).
bool status_enabled();
void enable_status(bool enabled);

// Draws the status line on standard error, replacing the one on show: "\r", the text, and spaces
// over what is left of a longer previous text. Writes nothing when the status line is disabled.
void status(std::string_view text);

// Erases the status line on show ("\r", spaces over it, "\r"); nothing when none is on show.
void clear_status();

}  // namespace morvane::platform::console
