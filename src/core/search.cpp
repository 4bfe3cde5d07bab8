#include "core/search.hpp"

#include <utility>

#include "core/rules.hpp"
#include "platform/console.hpp"
#include "platform/http/uri.hpp"

namespace morvane {

int search_times = 0;

namespace {

Found search(const std::string& slug, const std::string& loader, const std::string& version,
             Fetcher& fetch, RunState& state, const Asked& asked) {
    platform::console::line("Searching for " + slug + " " + loader + " " + version);
    const std::string address = version_list_address(query_name(slug), loader, version);
    auto fetched = fetch.query(address);
    // 404 is how the catalogue says it does not know the project: nothing to report. 410 is how
    // it retires a version of its interface: every query will meet it, and one line says so.
    if (fetched.error && fetched.status == 410) {
        warn_catalogue_gone(state.failures, address);
    } else if (fetched.error && fetched.status != 404) {
        warn_request(state.failures, platform::uri::redact(address), fetched.error->text);
    }
    Found found{.next = next_step(fetched, asked, state.folder)};
    found.versions = std::move(fetched.value);
    if (found.next.action == NextStep::Action::fallback) {
        search_times = 1;
        found = search(
            fallback_name(slug), loader, version, fetch, state,
            {.query = Asked::Query::fallback, .depth = asked.depth, .before = found.next.why});
        search_times = 0;
    }
    return found;
}

}  // namespace

Found search_mod(const std::string& slug, const std::string& loader, const std::string& version,
                 Fetcher& fetch, RunState& state, size_t depth) {
    return search(slug, loader, version, fetch, state, {.depth = depth});
}

}  // namespace morvane
