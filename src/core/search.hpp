// Version search against the Modrinth catalogue.
#pragma once

#include <string>
#include <vector>

#include "core/fetcher.hpp"
#include "core/records.hpp"
#include "core/rules.hpp"
#include "core/run_state.hpp"

namespace morvane {

// Marks a running fallback search: 1 while the fallback query runs, 0 otherwise. Touched by the
// installing thread only (work ahead never runs a search through it), so it needs no guard.
extern int search_times;

// What a search found: the versions its last query brought, newest first, and what the
// installation does next with them (never the fallback query: the search has asked it).
struct Found {
    std::vector<ModData> versions = {};
    NextStep next = {};
};

// Prints "Searching for <slug> <loader> <version>" and asks the catalogue for the project's
// versions that fit the loader and game version, newest first. The query name is the slug with
// spaces replaced by "-"; when that finds nothing, one fallback search runs with the spaces
// removed. Every failure gives an empty list; a failed query is also warned about (report.hpp,
// `warn_request`: "warning: <address>: <reason>" the first time its host fails for that reason,
// else counted), except the catalogue's 404 for a project it does not know and its 410 Gone, of
// which the run says once that the program must be updated (`warn_catalogue_gone`).
// The query's outcome comes from `fetch`; failures are tallied in the run's state, whose mods
// folder decides what follows (`next_step`, for a search `depth` levels of dependencies deep).
Found search_mod(const std::string& slug, const std::string& loader, const std::string& version,
                 Fetcher& fetch, RunState& state, size_t depth = 0);

}  // namespace morvane
