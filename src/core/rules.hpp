// The installation's rules that more than the installation needs: which catalogue address a
// search asks, what an answer offers to install, which dependencies come with a version, and what
// a version's file is expected to be. Work done ahead guesses what the installation will do by
// these same rules.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/records.hpp"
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

// Whether a search's answer has something to install: a newest version that lists a file.
bool installable(const std::vector<ModData>& mods);

// Whether a dependency is installed with the version that declares it.
bool is_required(const DependencyData& dependency);

// What a version's file is expected to be (size and checksum), for the download client's checks.
platform::download::Expected expected_of(const FileData& file);

}  // namespace morvane
