// Warnings: one time-stamped line on standard error for each problem the run goes on past (an
// unreadable configuration or mod list, a failed catalogue query, a dependency chain cut short).
// Standard output and the exit status stay as they would be without the problem.
//
// Failed requests are told per host: the first failure of a host for a given reason is warned
// about in full; later ones for the same host and reason are only counted, and the run ends with
// one line per such count. A run without a network thus writes a few lines, not one per request.
// Warnings come from the installing thread only, in the order the one-step run meets them.
#pragma once

#include <map>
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

}  // namespace morvane
