// morvane: installs and updates Minecraft mods from the Modrinth catalogue into ./mods.
// Arguments are ignored; everything comes from morvane_conf.json in the working directory.

#include "core/entry.hpp"

int main() {
    return morvane::entry(morvane::RunSettings{});
}
