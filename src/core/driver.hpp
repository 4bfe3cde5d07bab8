// The run driver: configuration, mod list documents and the list passes.
#pragma once

#include <string>

#include "core/records.hpp"

namespace morvane {

// The configuration file, read from the working directory.
inline constexpr const char* kConfigFile = "morvane_conf.json";

// Prints the source on its own line (an address with its password written as "***") and loads the
// mod list document from it: fetched when the source is an address, read as a file (relative to the
// working directory) otherwise. Any failure gives an empty document.
ModList get_mod_list(const std::string& mod_list_url);

// One list pass: selects the list for the client type ("client", "server" or "both", compared
// exactly; anything else selects nothing), prints it in bracket form, each name on its own line
// and an empty line, then installs the names.
void mod_list_for_type(const std::string& client_type, const ModList& mod_list);

// The whole run: every source of the configuration gets a pass for the configured client type and
// one for "both"; then an empty line and "Done.". Returns the exit status (0); a failed download
// ends the process earlier with status 1.
int run();

}  // namespace morvane
