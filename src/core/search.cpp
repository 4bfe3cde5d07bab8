#include "core/search.hpp"

#include <algorithm>

#include "core/report.hpp"
#include "core/web_stuff.hpp"
#include "platform/console.hpp"
#include "platform/http/uri.hpp"

namespace morvane {

// Touched by the installing thread only.
int search_times = 0;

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

std::vector<ModData> search_mod(const std::string& slug, const std::string& loader,
                                const std::string& version, RunState& state, Lookahead* ahead) {
    platform::console::line("Searching for " + slug + " " + loader + " " + version);
    const std::string address = version_list_address(query_name(slug), loader, version);
    auto fetched = ahead != nullptr
                       ? ahead->query(address)
                       : json_from_request<std::vector<ModData>>(state.asking(), address);
    // 404 is how the catalogue says it does not know the project: no version, nothing to report.
    if (fetched.error && fetched.status != 404) {
        warn_request(state.failures, platform::uri::redact(address), fetched.error->text);
    }
    std::vector<ModData> mods = std::move(fetched.value);
    if (mods.empty() && search_times == 0) {
        search_times = 1;
        mods = search_mod(fallback_name(slug), loader, version, state, ahead);
    }
    search_times = 0;
    return mods;
}

}  // namespace morvane
