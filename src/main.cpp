// morvane: installs and updates Minecraft mods from the Modrinth catalogue into ./mods.
// Arguments are ignored; everything comes from morvane_conf.json in the working directory.

#include "core/driver.hpp"

int main() {
    return morvane::run();
}
