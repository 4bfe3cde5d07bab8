#include "core/search.hpp"

#include <algorithm>
#include <utility>

#include "core/rules.hpp"
#include "platform/console.hpp"
#include "platform/http/uri.hpp"

namespace morvane {

// Touched by the installing thread only.
int search_times = 0;

Found search_mod(const std::string& slug, const std::string& loader, const std::string& version,
                 Fetcher& fetch, FailureTally& failures) {
    platform::console::line("Searching for " + slug + " " + loader + " " + version);
    const std::string address = version_list_address(query_name(slug), loader, version);
    auto fetched = fetch.query(address);
    Found found;
    // 404 is how the catalogue says it does not know the project: no version, nothing to report.
    if (fetched.status == 404) {
        found.why = Missing::unknown;
    } else if (fetched.error) {
        found.why = Missing::query_failed;
        warn_request(failures, platform::uri::redact(address), fetched.error->text);
    }
    found.versions = std::move(fetched.value);
    if (found.versions.empty() && search_times == 0) {
        search_times = 1;
        Found again = search_mod(fallback_name(slug), loader, version, fetch, failures);
        again.why = std::max(again.why, found.why);
        found = std::move(again);
    }
    search_times = 0;
    return found;
}

Missing why_not_installable(const Found& found) {
    return found.versions.empty() ? found.why : Missing::no_file;
}

}  // namespace morvane
