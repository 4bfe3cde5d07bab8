// Whether standard error is an interactive terminal, for drawing a redrawable status line.
#pragma once

namespace morvane::platform::terminal {

// True when standard error is a terminal (a console on Windows).
bool stderr_is_terminal();

// True when a status line redrawn with "\r" may be shown on standard error: it is a terminal and
// the TERM environment variable is not "dumb".
bool stderr_takes_status_line();

}  // namespace morvane::platform::terminal
