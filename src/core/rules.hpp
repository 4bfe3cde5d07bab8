// The installation's rules that more than the installation needs: which catalogue address a
// search asks, what follows a search's answer, and what a version's file is expected to be.
// Work done ahead guesses what the installation will do by these same rules.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/mods_folder.hpp"
#include "core/records.hpp"
#include "core/report.hpp"
#include "core/web_stuff.hpp"
#include "platform/download/download.hpp"

namespace morvane {

// The catalogue's base address.
inline constexpr const char* kCatalogueBase = "https://api.modrinth.com";

// How deep required dependencies are followed: the dependencies of a listed version are level 1,
// theirs level 2, and so on; one beyond this level is not installed, with a warning.
inline constexpr size_t kMaxDependencyDepth = 64;

// The catalogue address listing the versions of project `name` (spaces already replaced) for
// one loader and one game version.
std::string version_list_address(const std::string& name, const std::string& loader,
                                 const std::string& version);

// The name a search for `slug` asks the catalogue for: spaces replaced by "-".
std::string query_name(std::string slug);
// The name of the fallback search, when the first found nothing: `slug` with its spaces removed.
std::string fallback_name(std::string slug);

// What a search's query was asked for, as far as what follows its answer goes.
struct Asked {
    // The search's own query, or its fallback when that found nothing.
    enum class Query { first, fallback };
    Query query = Query::first;
    // 0 for a listed name, one more for each level of required dependencies.
    size_t depth = 0;
    // For a fallback: why the search's own query found nothing.
    Missing before = Missing::unknown;
};

// What the installation does with one of the newest version's dependencies.
enum class Follow {
    shown,     // it is named, and that is all: not a required one
    searched,  // required: searched and installed the same way
    too_deep   // required, but kMaxDependencyDepth levels deep already: warned about
};

// What the installation does after the answer to a search's query.
struct NextStep {
    enum class Action {
        fallback,  // the search's own query found no version: its fallback query is asked
        skip,      // nothing to install ("No valid version found"), for `why`
        keep,      // the newest version's first file is in the mods folder already
        fetch      // the newest version's first file is downloaded, then its dependencies follow
    };
    Action action = Action::skip;
    // skip: why nothing is installed; fallback: why the search's own query found nothing.
    Missing why = Missing::no_version;
    // fetch: one entry per dependency of the newest version, in its order.
    std::vector<Follow> dependencies = {};
};

// Decides what follows `answer` (versions newest first, as the query brought them, failures
// included), asked as `asked`, with the mods folder as `listing` shows it:
//  - no version: the fallback query after a search's own, else skip; why is this answer's (404:
//    unknown; another failure: query failed; else no version), for a fallback the worse of that
//    and `asked.before`;
//  - a newest version without a file: skip (no file);
//  - its first file in the folder: keep; else fetch, each dependency followed when required and
//    the version not kMaxDependencyDepth levels deep.
// The installation acts on it; work ahead predicts the installation by it.
NextStep next_step(const Fetched<std::vector<ModData>>& answer, const Asked& asked,
                   FolderListing& listing);

// Whether a version's "environment" says that it runs on clients only, so that a dedicated
// server does not load it: "client_only", and "singleplayer_only" (the game's own server of a
// world played alone, never a dedicated one). Every other value, and none, says nothing of the
// kind ("client_only_server_optional" runs on a server too).
bool for_clients_only(const std::string& environment);

// What a version's file is expected to be (size and checksum), for the download client's checks.
platform::download::Expected expected_of(const FileData& file);

}  // namespace morvane
