// Installation: the pass over a list of names, and the download of a version with its required
// dependencies.
#pragma once

#include <string>
#include <vector>

#include "core/mods_folder.hpp"
#include "core/records.hpp"

namespace morvane {

// For each name in order: search the catalogue with the list's loader and game version; print
// "No valid version found for <name>. Skipping..." when nothing installable is found (no version,
// or a newest version that lists no file); otherwise choose the newest version, clear out older
// ones and install it with `download_mod`.
void install_mods(const std::vector<std::string>& names, const ModList& mod_list);

// Installs a version unless its first file is already in the mods folder: prints an empty line
// and "Downloading <name> ...", downloads the file, prints "File saved as <file name>", then
// handles each dependency in order (a line naming it, and for "required" ones a search and an
// installation, depth first). A failed download ends the process with the fatal line. The
// plan's outdated files are deleted once the version's file is in place. A version without
// files is ignored.
void download_mod(const UpdatePlan& plan, const ModList& mod_list);

}  // namespace morvane
