// The console the program writes to: whether standard error is an interactive terminal, for
// drawing a redrawable status line, and the console set-up for the run.
#pragma once

namespace morvane::platform::terminal {

// True when a status line redrawn with "\r" may be shown on standard error: it is a terminal (a
// console on Windows) and the TERM environment variable is not "dumb".
bool stderr_takes_status_line();

// Sets up standard output and standard error for the run: they carry the program's bytes as
// written (no line-end translation) and a console shows them as UTF-8. The console's previous
// settings come back when the object goes. Nothing to do on POSIX systems.
class ConsoleSession {
  public:
    ConsoleSession();
    ~ConsoleSession();
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;

  private:
    unsigned int saved_output_code_page_ = 0;  // 0: nothing to restore
};

}  // namespace morvane::platform::terminal
