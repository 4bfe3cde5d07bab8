// Warnings: one time-stamped line on standard error for each problem the run goes on past (an
// unreadable configuration or mod list, a failed catalogue query, a dependency chain cut short).
// Standard output and the exit status stay as they would be without the problem.
//
// Failed requests are told per host: the first failure of a host for a given reason is warned
// about in full; later ones for the same host and reason are only counted, and the run ends with
// one line per such count. A run without a network thus writes a few lines, not one per request.
// Warnings come from the installing thread only, in the order the one-step run meets them.
//
// At its end the run sums up what it did not install, one line per cause (MissingMods).
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace morvane {

// The text of a warning line: "warning: <object>: <reason>". `object` names the file or the
// address (its password already written as "***"); `failure` is the error's text, whose leading
// "read <object>: " or "GET <object>: " (as the file and HTTP layers write them) is dropped, since
// the object is named already. A failure that names another object (an address reached by a
// redirect) is kept whole.
std::string warning_text(const std::string& object, const std::string& failure);

// Writes the warning line, time-stamped like the fatal line: "YYYY/MM/DD HH:MM:SS warning: ...".
void warn(const std::string& object, const std::string& failure);

// The host a request's warnings are counted under: the address's host, lower-cased, with its
// port when one is written ("api.modrinth.com", "127.0.0.1:8080"); the whole text when it does
// not parse as an address with a host.
std::string host_of(const std::string& address);

// The reason two failures of a host are counted as the same: the reason with the elapsed times
// libcurl writes into its texts ("after 3 ms", "after 30001 milliseconds") written as "after N".
std::string reason_key(const std::string& reason);

// A run's failed requests: for each host and reason (its key) that failed, how many more
// failures were not written; and the order in which they first failed.
struct FailureTally {
    using Counts = std::map<std::pair<std::string, std::string>, long long>;
    Counts more;
    std::vector<Counts::const_iterator> order;
};

// Warns about a failed request to `address` (password already "***") like `warn`, the first time
// its host fails for this reason (by `reason_key`) in this tally; later ones are only counted.
void warn_request(FailureTally& tally, const std::string& address, const std::string& failure);

// The counting lines of the failures `warn_request` did not write, in the order their hosts and
// reasons first failed: "warning: <host>: <n> more request(s) failed: <reason>".
std::vector<std::string> repeated_failure_lines(const FailureTally& tally);

// Writes the counting lines, time-stamped like `warn`, and starts a fresh tally (the end of a
// run, before any fatal line).
void warn_repeated_failures(FailureTally& tally);

// Why a listed mod or a required dependency was not installed. Of the queries of one search
// (its own and its fallback), the cause that comes later here wins: a failed query means that
// asking again may install the mod.
enum class Missing {
    unknown,       // the catalogue does not know the project (404)
    no_version,    // it has no version for the loader and game version
    no_file,       // its newest such version lists no file
    query_failed,  // the catalogue could not be asked, or its answer could not be read: the
                   // name was not checked
    too_deep       // a required dependency below kMaxDependencyDepth levels
};

// The mods a run did not install, by cause (and, where the cause depends on them, by loader and
// game version), causes in the order the run first met them, names in the order it met them,
// each once per cause.
struct MissingMods {
    struct Cause {
        Missing why;
        std::string loader;              // for no_version and no_file; else empty
        std::string version;             // likewise
        std::vector<std::string> shown;  // the first kMissingShown names
        std::set<std::string> names;     // all of them, each once
    };
    std::vector<Cause> causes;
};

// Names shown per cause; the rest are counted.
inline constexpr size_t kMissingShown = 20;

// Notes a mod the run did not install: `name` is the listed name, or, for a required
// dependency, "<dependency>, needed by <listed name>".
void note_missing(MissingMods& missing, Missing why, const std::string& loader,
                  const std::string& version, const std::string& name);

// The summary: "warning: not installed (<cause>): <name>, <name>, ..." per cause, with at most
// kMissingShown names and then "... and <n> more". The causes read "unknown to the catalogue",
// "no version for <loader> <version>", "no file in the newest version for <loader> <version>"
// and "dependencies deeper than <kMaxDependencyDepth> levels". Names whose query failed were not
// checked at all: "warning: not checked (the catalogue could not be asked): <names>; their files
// in mods, if any, were left as they were: run again later". Nothing when every mod was
// installed.
std::vector<std::string> missing_lines(const MissingMods& missing);

// Writes the summary, time-stamped like `warn` (the end of a run, after the counting lines and
// before any fatal line).
void warn_missing(const MissingMods& missing);

}  // namespace morvane
