// morvane: installs and updates Minecraft mods from the Modrinth catalogue into ./mods.
// Arguments are ignored; everything comes from morvane_conf.json in the working directory.

#include "core/driver.hpp"
#include "platform/console.hpp"
#include "platform/files/temp_files.hpp"
#include "platform/http/http.hpp"
#include "platform/terminal.hpp"

// What is set before the run, giving whether it works ahead. The shipped program sets nothing and
// always works ahead; the tests' build of this very file (tests/seamed_main.cpp) defines it first.
#ifndef MORVANE_PREPARE_RUN
#define MORVANE_PREPARE_RUN() true
#endif

int main() {
    // Static, so that they are undone only after the program's HTTP clients (created later, on
    // first use) are gone.
    static const morvane::platform::terminal::ConsoleSession console;
    static const morvane::platform::http::GlobalInit http_library;
    // Temporary files of transfers in progress go when the run is interrupted.
    morvane::platform::temp_files::remove_on_interrupt();
    const bool work_ahead = MORVANE_PREPARE_RUN();
    if (const auto failure = morvane::run(work_ahead)) {
        // The fatal line: the time-stamped reason, last on standard error.
        morvane::platform::console::stamped_line(failure->text);
        return 1;
    }
    return 0;
}
