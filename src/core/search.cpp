#include "core/search.hpp"

#include "core/rules.hpp"
#include "platform/console.hpp"
#include "platform/http/uri.hpp"

namespace morvane {

// Touched by the installing thread only.
int search_times = 0;

std::vector<ModData> search_mod(const std::string& slug, const std::string& loader,
                                const std::string& version, Fetcher& fetch,
                                FailureTally& failures) {
    platform::console::line("Searching for " + slug + " " + loader + " " + version);
    const std::string address = version_list_address(query_name(slug), loader, version);
    auto fetched = fetch.query(address);
    // 404 is how the catalogue says it does not know the project: no version, nothing to report.
    if (fetched.error && fetched.status != 404) {
        warn_request(failures, platform::uri::redact(address), fetched.error->text);
    }
    std::vector<ModData> mods = std::move(fetched.value);
    if (mods.empty() && search_times == 0) {
        search_times = 1;
        mods = search_mod(fallback_name(slug), loader, version, fetch, failures);
    }
    search_times = 0;
    return mods;
}

}  // namespace morvane
