// Warnings: one time-stamped line on standard error for each problem the run goes on past (an
// unreadable configuration or mod list, a failed catalogue query, a dependency chain cut short).
// Standard output and the exit status stay as they would be without the problem.
//
// Failed requests are told per host: the first failure of a host for a given reason is warned
// about in full; later ones for the same host and reason are only counted, and the run ends with
// one line per such count. A run without a network thus writes a few lines, not one per request.
// Warnings come from the installing thread only, in the order the one-step run meets them.
//
// At its end the run sums up what it did not install, one line per cause (MissingMods). A line
// that lists names (of mods, of a document's members) lists at most kMissingShown of them, so
// that it costs the same however many there are.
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
    // A query met the catalogue's 410 Gone, and the line saying so is written.
    bool catalogue_gone = false;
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

// The line for a catalogue query that `address` answered with 410 Gone, which is how the catalogue
// retires a version of its interface: "warning: <host>: 410 Gone: the catalogue no longer serves
// this program's requests; update morvane to its newest release".
std::string catalogue_gone_text(const std::string& address);

// Writes that line the first time a query meets a 410 in this tally (once per run); later ones
// are neither written nor counted, since the line speaks for them all.
void warn_catalogue_gone(FailureTally& tally, const std::string& address);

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

// Names shown on a line that lists them (a cause of the summary, a warning about a list); the
// rest are counted.
inline constexpr size_t kMissingShown = 20;

// The names of one line, each once, in the order they came.
struct ShownNames {
    std::vector<std::string> shown;  // the first kMissingShown names
    std::set<std::string> names;     // all of them
};

// Adds a name, unless it is there already.
void add_name(ShownNames& names, const std::string& name);

// The names as a line lists them: "<name>, <name>, ..." and, when there are more than
// kMissingShown, " ... and <n> more".
std::string names_text(const ShownNames& names);

// A required dependency as the lines name it: by its project id, else its file name, then in
// brackets its file name when the catalogue gave both, and the listed mod that needs it:
// "P7dR8mSH (fabric-api.jar, needed by modmenu)", "P7dR8mSH (needed by modmenu)",
// "legacy-lib.jar (needed by oldtweaks)"; with neither, "(unnamed, needed by <listed>)". So a
// dependency stands together with its listed mod, and no other name of the line reads as its
// parent.
std::string dependency_name(const std::string& project_id, const std::string& file_name,
                            const std::string& needed_by);

// The mods a run did not install, by cause (and, where the cause depends on them, by loader and
// game version), causes in the order the run first met them, names in the order it met them,
// each once per cause.
struct MissingMods {
    struct Cause {
        Missing why;
        std::string loader;   // for no_version and no_file; else empty
        std::string version;  // likewise
        ShownNames names;
    };
    std::vector<Cause> causes;
};

// Notes a mod the run did not install: `name` is the listed name, or a required dependency's
// `dependency_name`.
void note_missing(MissingMods& missing, Missing why, const std::string& loader,
                  const std::string& version, const std::string& name);

// The summary: "warning: not installed (<cause>): <name>, <name>, ..." per cause, with at most
// kMissingShown names and then "... and <n> more". The causes read "unknown to the catalogue",
// "no version for <loader> <version>; game versions are matched exactly", "no file in the newest
// version for <loader> <version>" and "dependencies deeper than <kMaxDependencyDepth> levels".
// Names whose query failed were not checked at all: "warning: not checked (the catalogue could
// not be asked): <names>; their files in mods, if any, were left as they were: run again later".
// Nothing when every mod was installed.
std::vector<std::string> missing_lines(const MissingMods& missing);

// Writes the summary, time-stamped like `warn` (the end of a run, after the counting lines and
// before any fatal line).
void warn_missing(const MissingMods& missing);

// The warning about versions for clients only (rules.hpp, `for_clients_only`) that a "server"
// run installs from the list `list` of the mod list document `source`, one line for the list:
// "warning: <source>: installed from its "<list>" list, but for clients only (a server does not
// load them): <names>; list them under "client" instead". Nothing when there are none.
std::vector<std::string> client_only_lines(const std::string& source, const std::string& list,
                                           const ShownNames& names);

// Writes that line, time-stamped like `warn` (at the end of the list's pass).
void warn_client_only(const std::string& source, const std::string& list, const ShownNames& names);

}  // namespace morvane
