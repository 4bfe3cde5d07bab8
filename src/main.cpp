// morvane: installs and updates Minecraft mods from the Modrinth catalogue into ./mods.
// Arguments are ignored; everything comes from morvane_conf.json in the working directory.

#include "core/driver.hpp"
#include "platform/console.hpp"
#include "platform/files/temp_files.hpp"
#include "platform/http/http.hpp"
#include "platform/terminal.hpp"

// The run's settings. The shipped program keeps the defaults; the tests' build of this very file
// (tests/seamed_main.cpp) defines this first.
#ifndef MORVANE_PREPARE_RUN
#define MORVANE_PREPARE_RUN() \
    morvane::RunSettings {}
#endif

int main() {
    // Static, so that they are undone only after the program's HTTP clients (created later, on
    // first use) are gone.
    static const morvane::platform::terminal::ConsoleSession console;
    static const morvane::platform::http::GlobalInit http_library;
    // Temporary files of transfers in progress go when the run is interrupted.
    morvane::platform::temp_files::remove_on_interrupt();
    if (const auto done = morvane::run(MORVANE_PREPARE_RUN()); !done) {
        // The fatal line: the time-stamped reason, last on standard error.
        morvane::platform::console::stamped_line(done.error().text);
        return 1;
    }
    return 0;
}
