// morvane: installs and updates Minecraft mods from the Modrinth catalogue into ./mods.
// Arguments are ignored (a warning names them); everything comes from morvane_conf.json in the
// working directory.

#include "core/entry.hpp"
#include "platform/arguments.hpp"

int main(int argc, char** argv) {
    return morvane::entry(morvane::RunSettings{}, morvane::platform::arguments(argc, argv));
}
