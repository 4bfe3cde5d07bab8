// morvane: installs and updates Minecraft mods from the Modrinth catalogue into ./mods.
// Arguments are ignored; everything comes from morvane_conf.json in the working directory.

#include "core/driver.hpp"
#include "platform/http.hpp"
#include "platform/terminal.hpp"

int main() {
    // Static, so that they are also undone when a failed download ends the process through
    // exit(), and only after the program's HTTP clients (created later, on first use) are gone.
    static const morvane::platform::terminal::ConsoleSession console;
    static const morvane::platform::http::GlobalInit http_library;
    return morvane::run();
}
