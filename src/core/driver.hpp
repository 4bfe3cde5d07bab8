// The run driver: configuration, mod list documents and the list passes.
#pragma once

#include <optional>
#include <string>

#include "core/install.hpp"
#include "core/records.hpp"
#include "core/run_state.hpp"
#include "platform/result.hpp"

namespace morvane {

// The configuration file, read from the working directory.
inline constexpr const char* kConfigFile = "morvane_conf.json";

// Prints the source on its own line (an address with its password written as "***") and loads the
// mod list document from it: fetched when the source is an address, read as a file (relative to the
// working directory, at most kMaxDocumentBytes, regular files only) otherwise. Any failure gives
// the document as far as it could be decoded (empty, as a rule) and a warning line naming the
// source and the reason (for an address, `warn_request`: counted when its host already failed
// for that reason); an answer with a status outside 200..299 counts as a failure. Mistakes in the
// document (members no field takes, a loader with capital letters) are warned about too, with
// what to write instead (advice.hpp).
ModList get_mod_list(const std::string& mod_list_url, RunState& state);

// One list pass: selects the list for the client type ("client", "server" or "both", compared
// exactly; anything else selects nothing), prints it in bracket form, each name on its own line
// and an empty line, then installs the names. Returns the failed download that stopped it, if any.
platform::Result<void> mod_list_for_type(const std::string& client_type, const ModList& mod_list,
                                         InstallRun& run);

// The whole run: reads the configuration (a warning when it is missing, naming the working folder
// and a file there whose name begins with "morvane_conf.json"; when it is unreadable or not a
// document of its form, which then counts as empty; when it holds members no field takes or a
// client type that selects no list), gives every source a pass for the configured client type and
// one for "both" (with a client type of "both", a warning for a document whose client or server
// list is not empty), then prints an empty line and "Done.". Last, the run's counts of
// failed requests not warned about one by one are written (report.hpp). A failed download stops
// the run at once (the counts are still written) and is returned: the caller writes the fatal
// line after them and exits with status 1.
// The program runs with the default settings.
platform::Result<void> run(const RunSettings& settings = {});

}  // namespace morvane
