// Installation: the pass over a list of names, and the download of a version with its required
// dependencies.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fetcher.hpp"
#include "core/mods_folder.hpp"
#include "core/records.hpp"
#include "core/run_state.hpp"
#include "core/search.hpp"
#include "platform/result.hpp"

namespace morvane {

// What the installations of one run have done so far; the run driver hands it to every list pass.
struct InstallRun {
    // The state the run's requests and looks at the mods folder share.
    RunState& state;
    // Where the installation's catalogue answers and files come from.
    Fetcher& fetch;
    // The names this run's downloads saved files under. An older version's file of one of these
    // names is never deleted: it is the file just installed (a server may name it so).
    std::set<std::string> saved = {};
    // The listed name being installed: the one its required dependencies are needed by.
    std::string listed = {};
    // The run installs a server (its client type is "server"): versions for clients only are
    // warned about, once for each list.
    bool for_server = false;
    // The list being installed, as the warning names it: its document's source, as printed, and
    // its member ("server", "both").
    std::string source = {};
    std::string list = {};
    // The versions for clients only that the list's pass has installed or found in the folder.
    ShownNames client_only = {};
};

// For each name in order: search the catalogue with the list's loader and game version; print
// "No valid version found for <name>. Skipping..." when nothing installable is found (no version,
// or a newest version that lists no file); otherwise install what was found with `download_mod`.
// Stops at the first failed download and returns its error. In a run for a server, the versions
// for clients only it installed (or found in the folder) are warned about at the end, in one line
// (report.hpp, `warn_client_only`), also when a failed download stopped it.
platform::Result<void> install_mods(const std::vector<std::string>& names, const ModList& mod_list,
                                    InstallRun& run);

// Installs what a search found (its next step keep or fetch): chooses the newest version and
// notes older ones' files in the folder (`check_for_updates`); unless the version's first file is
// in the mods folder, prints an empty line and "Downloading <name> ...", downloads the file,
// prints "File saved as <file name>", then handles each dependency in order (a line naming it,
// and for "required" ones a search and an installation, depth first). The outdated files are
// deleted once the version's file is in place, or at once when it is already there or being
// installed further up.
//
// The recursion ends at a version whose file is present, at a project (by file address, project
// id or saved file name) that is being installed further up the chain, and below
// kMaxDependencyDepth levels. A failed download stops everything and is returned; nothing more
// is printed.
platform::Result<void> download_mod(const Found& found, const ModList& mod_list, InstallRun& run);

}  // namespace morvane
