#include "core/rules.hpp"

#include <algorithm>

#include "platform/http/uri.hpp"

namespace morvane {

std::string version_list_address(const std::string& name, const std::string& loader,
                                 const std::string& version) {
    const std::string query = platform::uri::form_encode({
        {"loaders", "[\"" + loader + "\"]"},
        {"game_versions", "[\"" + version + "\"]"},
    });
    return std::string(kCatalogueBase) + "/v2/project/" + platform::uri::escape_path_segment(name) +
           "/version?" + query;
}

std::string query_name(std::string slug) {
    std::replace(slug.begin(), slug.end(), ' ', '-');
    return slug;
}

std::string fallback_name(std::string slug) {
    slug.erase(std::remove(slug.begin(), slug.end(), ' '), slug.end());
    return slug;
}

NextStep next_step(const Fetched<std::vector<ModData>>& answer, const Asked& asked,
                   FolderListing& listing) {
    using Action = NextStep::Action;
    const std::vector<ModData>& versions = answer.value;
    if (versions.empty()) {
        // 404 is how the catalogue says it does not know the project.
        const Missing why = answer.status == 404 ? Missing::unknown
                            : answer.error       ? Missing::query_failed
                                                 : Missing::no_version;
        if (asked.query == Asked::Query::first) {
            return {.action = Action::fallback, .why = why};
        }
        return {.action = Action::skip, .why = std::max(why, asked.before)};
    }
    const ModData& newest = versions.front();
    if (newest.Files.empty()) {
        return {.action = Action::skip, .why = Missing::no_file};
    }
    if (in_mods_folder(listing, newest.Files.front().Filename)) {
        return {.action = Action::keep};
    }
    NextStep next{.action = Action::fetch};
    next.dependencies.reserve(newest.Dependencies.size());
    for (const auto& dependency : newest.Dependencies) {
        if (dependency.Type != "required") {
            next.dependencies.push_back(Follow::shown);
        } else if (asked.depth >= kMaxDependencyDepth) {
            next.dependencies.push_back(Follow::too_deep);
        } else {
            next.dependencies.push_back(Follow::searched);
        }
    }
    return next;
}

bool for_clients_only(const std::string& environment) {
    return environment == "client_only" || environment == "singleplayer_only";
}

platform::download::Expected expected_of(const FileData& file) {
    return {file.Size, file.Hashes.Sha512, file.Hashes.Sha1};
}

}  // namespace morvane
