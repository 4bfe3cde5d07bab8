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

bool installable(const std::vector<ModData>& mods) {
    return !mods.empty() && !mods.front().Files.empty();
}

bool is_required(const DependencyData& dependency) {
    return dependency.Type == "required";
}

platform::download::Expected expected_of(const FileData& file) {
    return {file.Size, file.Hashes.Sha512, file.Hashes.Sha1};
}

}  // namespace morvane
