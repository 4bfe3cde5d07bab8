// morvane: installs and updates Minecraft mods from the Modrinth catalogue into ./mods.
// Arguments are ignored; everything comes from morvane_conf.json in the working directory.

#include "core/driver.hpp"
#include "platform/console.hpp"
#include "platform/temp_files.hpp"

int main() {
    // Temporary files of transfers in progress go when the run is interrupted.
    morvane::platform::temp_files::remove_on_interrupt();
    if (const auto failure = morvane::run()) {
        // The fatal line: the time-stamped reason, last on standard error.
        morvane::platform::console::stamped_line(failure->text);
        return 1;
    }
    return 0;
}
