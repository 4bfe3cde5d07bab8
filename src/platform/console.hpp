// The console: progress lines on standard output, time-stamped lines (warnings, the fatal line)
// on standard error, and a transient status line on standard error (a download's progress) when
// that is a terminal.
//
// Every text written passes through `printable` first, so that names and texts from outside
// (catalogue answers, mod lists, server headers) cannot move the cursor, clear the screen or
// otherwise steer the terminal.
#pragma once

#include <string>
#include <string_view>

namespace morvane::platform::console {

// The text with every C0 control byte (0x00..0x1F, line breaks and tabs included), DEL (0x7F)
// and every C1 control in its UTF-8 form (C2 80..C2 9F) replaced by "?". Other bytes, ordinary
// UTF-8 text and bytes of invalid UTF-8 alike, are kept as they are.
std::string printable(std::string_view text);

// Writes one line (the printable text and a line break) to standard output and flushes it at
// once, so a reader of a pipe sees it as it is printed and it stands before any later standard
// error line. A status line on show is erased first.
void line(std::string_view text);

// Writes "YYYY/MM/DD HH:MM:SS <text>" (local date and time, the printable text) and a line break
// to standard error, after flushing standard output and erasing a status line on show.
void stamped_line(std::string_view text);

// Whether the status line is drawn. By default it is when standard error is a terminal whose
// TERM is not "dumb"; `enable_status` overrides that (tests force it on or off).
bool status_enabled();
void enable_status(bool enabled);

// Draws the status line on standard error, replacing the one on show: "\r", the printable text,
// and spaces over what is left of a longer previous text. Writes nothing when the status line is
// disabled.
void status(std::string_view text);

// Erases the status line on show ("\r", spaces over it, "\r"); nothing when none is on show.
void clear_status();

}  // namespace morvane::platform::console
