// Version search against the Modrinth catalogue.
#pragma once

#include <string>
#include <vector>

#include "core/fetcher.hpp"
#include "core/records.hpp"
#include "core/report.hpp"

namespace morvane {

// Marks a running fallback search: 1 while the fallback query runs, 0 otherwise. Touched by the
// installing thread only (work ahead never runs a search through it), so it needs no guard.
extern int search_times;

// What a search found: the versions, newest first, and, should none of them be installable, why
// (a newest version without a file aside, which the versions show).
struct Found {
    std::vector<ModData> versions;
    Missing why = Missing::no_version;
};

// Prints "Searching for <slug> <loader> <version>" and asks the catalogue for the project's
// versions that fit the loader and game version, newest first. The query name is the slug with
// spaces replaced by "-"; when that finds nothing, one fallback search runs with the spaces
// removed. Every failure gives an empty list; a failed query is also warned about (report.hpp,
// `warn_request`: "warning: <address>: <reason>" the first time its host fails for that reason,
// else counted), except the catalogue's 404 for a project it does not know.
// The query's outcome comes from `fetch`; failures are tallied in `failures`.
Found search_mod(const std::string& slug, const std::string& loader, const std::string& version,
                 Fetcher& fetch, FailureTally& failures);

// Why nothing of `found` can be installed (when nothing can).
Missing why_not_installable(const Found& found);

}  // namespace morvane
