/*
 * Builds the text of warnings and writes them through platform::console::stamped_line, with the
 * wording kept in functions that return strings so it can be had without printing. Request
 * failures go through warn_request, which prints the first of a kind and counts the rest in the
 * caller's FailureTally; warn_repeated_failures later prints those counts and empties the tally.
 * Mods left out are grouped by note_missing in a MissingMods, which warn_missing prints without
 * clearing. The running state lives in these caller-owned structures, and no lock guards them
 * here.
 */
#include "core/report.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/rules.hpp"
#include "platform/console.hpp"
#include "platform/http/uri.hpp"
#include "platform/text.hpp"

namespace morvane {
namespace {

// The failure without a leading "read <object>: " or "GET <object>: ".
std::string reason_of(const std::string& object, const std::string& failure) {
    // The object is part of the prefix, so "GET a: timeout" for object "a" gives "timeout", while
    // the same text for object "b" comes back whole.
    for (const char* operation : {"read ", "GET "}) {
        const std::string prefix = operation + object + ": ";
        if (failure.rfind(prefix, 0) == 0) {
            return failure.substr(prefix.size());
        }
    }
    return failure;
}

}  // namespace

std::string warning_text(const std::string& object, const std::string& failure) {
    return "warning: " + object + ": " + reason_of(object, failure);
}

void warn(const std::string& object, const std::string& failure) {
    platform::console::stamped_line(warning_text(object, failure));
}

std::string host_of(const std::string& address) {
    const auto server = platform::uri::server_of(address);
    // Falling back to the whole text still gives the tally a usable key, though such addresses are
    // then grouped only when they are identical.
    if (!server || server->host.empty()) {
        return address;
    }
    // Printed in the counting lines, so the port only when the address writes one.
    return server->port_written ? server->key() : server->host;
}

// Copies the text character by character, replacing only the number in a matched time. "timed out
// after 3 ms" and "timed out after 30001 ms" both become "timed out after N ms", so they count as
// one reason.
std::string reason_key(const std::string& reason) {
    static const std::string after = "after ";
    std::string key;
    size_t i = 0;
    while (i < reason.size()) {
        if (reason.compare(i, after.size(), after) == 0) {
            size_t end = i + after.size();
            while (end < reason.size() && platform::text::is_digit(reason[end])) {
                ++end;
            }
            const bool digits = end > i + after.size();
            // Both a digit and a unit are required, so "after 3 redirects" keeps its number. `end`
            // is at most the text's size, which compare accepts.
            if (digits && (reason.compare(end, 3, " ms") == 0 ||
                           reason.compare(end, 13, " milliseconds") == 0)) {
                key += after + "N";
                // Resumes at the unit, which is copied as it stands: "ms" and "milliseconds"
                // therefore give different keys.
                i = end;
                continue;
            }
        }
        key += reason[i++];
    }
    return key;
}

void warn_request(FailureTally& tally, const std::string& address, const std::string& failure) {
    const std::string reason = reason_key(reason_of(address, failure));
    const std::string host = host_of(address);
    // The count starts at 0 because it holds only failures beyond the one printed below. Three
    // equal failures leave 2.
    const auto [at, first] = tally.more.try_emplace({host, reason}, 0);
    if (!first) {
        ++at->second;
        return;
    }
    // Map iterators stay valid as other entries are inserted, so they can record arrival order.
    // They point into this tally's own map: a copied tally would still refer to the original's
    // entries.
    tally.order.push_back(at);
    platform::console::stamped_line(warning_text(address, failure));
}

std::vector<std::string> repeated_failure_lines(const FailureTally& tally) {
    std::vector<std::string> lines;
    for (const auto& repeats : tally.order) {
        const auto& [host, reason] = repeats->first;
        const long long more = repeats->second;
        // Zero means the single failure was already written in full. The reason printed here is
        // the key, so times show as "after N".
        if (more > 0) {
            lines.push_back("warning: " + host + ": " + std::to_string(more) +
                            (more == 1 ? " more request failed: " : " more requests failed: ") +
                            reason);
        }
    }
    return lines;
}

void warn_repeated_failures(FailureTally& tally) {
    for (const auto& text : repeated_failure_lines(tally)) {
        platform::console::stamped_line(text);
    }
    // Replaces the map and the iterators into it together; clearing only the map would leave
    // `order` dangling. It also resets catalogue_gone, so a later 410 would be written again.
    tally = FailureTally{};
}

std::string catalogue_gone_text(const std::string& address) {
    return "warning: " + host_of(address) +
           ": 410 Gone: the catalogue no longer serves this program's requests; update morvane to "
           "its newest release";
}

void warn_catalogue_gone(FailureTally& tally, const std::string& address) {
    if (!tally.catalogue_gone) {
        tally.catalogue_gone = true;
        platform::console::stamped_line(catalogue_gone_text(address));
    }
}

void add_name(ShownNames& names, const std::string& name) {
    // The insert runs first and drops duplicates, so a repeated name takes no place in `shown`,
    // and names past the limit are still counted in the set.
    if (names.names.insert(name).second && names.shown.size() < kMissingShown) {
        names.shown.push_back(name);
    }
}

std::string names_text(const ShownNames& names) {
    std::string text;
    for (size_t i = 0; i < names.shown.size(); ++i) {
        text += (i > 0 ? ", " : "") + names.shown[i];
    }
    // The set's size is the true total: 23 distinct names with 20 shown give " ... and 3 more".
    if (names.shown.size() < names.names.size()) {
        text += " ... and " + std::to_string(names.names.size() - names.shown.size()) + " more";
    }
    return text;
}

std::string dependency_name(const std::string& project_id, const std::string& file_name,
                            const std::string& needed_by) {
    // Holds the closing bracket for the forms below, which each open it themselves.
    const std::string needed = "needed by " + needed_by + ")";
    if (project_id.empty()) {
        return file_name.empty() ? "(unnamed, " + needed : file_name + " (" + needed;
    }
    return project_id + " (" + (file_name.empty() ? "" : file_name + ", ") + needed;
}

void note_missing(MissingMods& missing, Missing why, const std::string& loader,
                  const std::string& version, const std::string& name) {
    // Only these two causes name a loader and version in their text. Blanking both for the others
    // merges, say, unknown mods met under two loaders into one line.
    const bool per_game = why == Missing::no_version || why == Missing::no_file;
    const std::string cause_loader = per_game ? loader : std::string();
    const std::string cause_version = per_game ? version : std::string();
    // A linear search over a vector keeps the causes in the order they were first met, which
    // missing_lines relies on.
    auto cause = std::find_if(missing.causes.begin(), missing.causes.end(), [&](const auto& c) {
        return c.why == why && c.loader == cause_loader && c.version == cause_version;
    });
    if (cause == missing.causes.end()) {
        missing.causes.push_back({why, cause_loader, cause_version, {}});
        // push_back may move the elements and invalidates the end iterator, so the new cause is
        // looked up again.
        cause = std::prev(missing.causes.end());
    }
    add_name(cause->names, name);
}

namespace {

std::string cause_text(const MissingMods::Cause& cause) {
    switch (cause.why) {
        case Missing::unknown:
            return "unknown to the catalogue";
        case Missing::no_version:
            return "no version for " + cause.loader + " " + cause.version +
                   "; game versions are matched exactly";
        case Missing::no_file:
            return "no file in the newest version for " + cause.loader + " " + cause.version;
        case Missing::query_failed:
            return "the catalogue could not be asked";
        case Missing::too_deep:
            return "dependencies deeper than " + std::to_string(kMaxDependencyDepth) + " levels";
    }
    // Reached only if `why` holds none of the listed values; a new enumerator needs its own case,
    // or its line would show empty brackets.
    return "";
}

}  // namespace

std::vector<std::string> missing_lines(const MissingMods& missing) {
    std::vector<std::string> lines;
    for (const auto& cause : missing.causes) {
        // A failed query checked nothing: the mod may well be installed and current.
        const bool unchecked = cause.why == Missing::query_failed;
        std::string text =
            std::string(unchecked ? "warning: not checked (" : "warning: not installed (") +
            cause_text(cause) + "): " + names_text(cause.names);
        if (unchecked) {
            text += "; their files in mods, if any, were left as they were: run again later";
        }
        lines.push_back(std::move(text));
    }
    return lines;
}

void warn_missing(const MissingMods& missing) {
    for (const auto& text : missing_lines(missing)) {
        platform::console::stamped_line(text);
    }
}

std::vector<std::string> client_only_lines(const std::string& source, const std::string& list,
                                           const ShownNames& names) {
    // Without this check a list with nothing to report would still produce a warning, with no
    // names in it.
    if (names.names.empty()) {
        return {};
    }
    return {warning_text(source, "installed from its \"" + list +
                                     "\" list, but for clients only (a server does not load "
                                     "them): " +
                                     names_text(names) + "; list them under \"client\" instead")};
}

void warn_client_only(const std::string& source, const std::string& list, const ShownNames& names) {
    for (const auto& text : client_only_lines(source, list, names)) {
        platform::console::stamped_line(text);
    }
}

}  // namespace morvane
