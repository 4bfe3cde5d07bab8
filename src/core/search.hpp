// Version search against the Modrinth catalogue.
#pragma once

#include <string>
#include <vector>

#include "core/lookahead.hpp"
#include "core/records.hpp"
#include "core/run_state.hpp"

namespace morvane {

// The catalogue's base address.
inline constexpr const char* kCatalogueBase = "https://api.modrinth.com";

// Marks a running fallback search: 1 while the fallback query runs, 0 otherwise. Touched by the
// installing thread only (work ahead never runs a search through it), so it needs no guard.
extern int search_times;

// The catalogue address listing the versions of project `name` (spaces already replaced) for
// one loader and one game version.
std::string version_list_address(const std::string& name, const std::string& loader,
                                 const std::string& version);

// The name a search for `slug` asks the catalogue for: spaces replaced by "-".
std::string query_name(std::string slug);
// The name of the fallback search, when the first found nothing: `slug` with its spaces removed.
std::string fallback_name(std::string slug);

// Prints "Searching for <slug> <loader> <version>" and asks the catalogue for the project's
// versions that fit the loader and game version, newest first. The query name is the slug with
// spaces replaced by "-"; when that finds nothing, one fallback search runs with the spaces
// removed. Every failure gives an empty list; a failed query is also warned about (report.hpp,
// `warn_request`: "warning: <address>: <reason>" the first time its host fails for that reason,
// else counted), except the catalogue's 404 for a project it does not know.
// The query goes through the run's state; with `ahead`, its outcome comes from there (maybe
// asked ahead of time).
std::vector<ModData> search_mod(const std::string& slug, const std::string& loader,
                                const std::string& version, RunState& state,
                                Lookahead* ahead = nullptr);

}  // namespace morvane
