// Installation: the pass over a list of names, and the download of a version with its required
// dependencies.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/lookahead.hpp"
#include "core/mods_folder.hpp"
#include "core/records.hpp"
#include "core/run_state.hpp"
#include "platform/download/download.hpp"
#include "platform/result.hpp"

namespace morvane {

// How deep required dependencies are followed: the dependencies of a listed version are level 1,
// theirs level 2, and so on; one beyond this level is not installed, with a warning.
inline constexpr size_t kMaxDependencyDepth = 64;

// What the installations of one run have done so far; the run driver hands it to every list pass.
struct InstallRun {
    // The state the run's requests and looks at the mods folder share.
    RunState& state;
    // The names this run's downloads saved files under. An older version's file of one of these
    // names is never deleted: it is the file just installed (a server may name it so).
    std::set<std::string> saved;
    // Work done ahead of the installation, when the run has it; without it everything is asked
    // for when it is needed.
    Lookahead* ahead = nullptr;
};

// Whether a search's answer has something to install: a newest version that lists a file.
bool installable(const std::vector<ModData>& mods);

// Whether a dependency is installed with the version that declares it.
bool is_required(const DependencyData& dependency);

// What a version's file is expected to be (size and checksum), for the download client's checks.
platform::download::Expected expected_of(const FileData& file);

// For each name in order: search the catalogue with the list's loader and game version; print
// "No valid version found for <name>. Skipping..." when nothing installable is found (no version,
// or a newest version that lists no file); otherwise choose the newest version, clear out older
// ones and install it with `download_mod`. Stops at the first failed download and returns its
// error.
std::optional<platform::Error> install_mods(const std::vector<std::string>& names,
                                            const ModList& mod_list, InstallRun& run);

// Installs a version unless its first file is already in the mods folder: prints an empty line
// and "Downloading <name> ...", downloads the file, prints "File saved as <file name>", then
// handles each dependency in order (a line naming it, and for "required" ones a search and an
// installation, depth first). The plan's outdated files are deleted once the version's file is
// in place, or at once when it is already there or being installed further up.
//
// The recursion ends at a version whose file is present, at a project (by file address, project
// id or saved file name) that is being installed further up the chain, and below
// kMaxDependencyDepth levels. A version without files is ignored. A failed download stops
// everything and is returned; nothing more is printed.
std::optional<platform::Error> download_mod(const UpdatePlan& plan, const ModList& mod_list,
                                            InstallRun& run);

}  // namespace morvane
