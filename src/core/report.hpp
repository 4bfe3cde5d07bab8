// Warnings: one time-stamped line on standard error for each problem the run goes on past (an
// unreadable configuration or mod list, a failed catalogue query, a dependency chain cut short).
// Standard output and the exit status stay as they would be without the problem.
#pragma once

#include <string>

namespace morvane {

// The text of a warning line: "warning: <object>: <reason>". `object` names the file or the
// address (its password already written as "***"); `failure` is the error's text, whose leading
// "read <object>: " or "GET <object>: " (as the file and HTTP layers write them) is dropped, since
// the object is named already. A failure that names another object (an address reached by a
// redirect) is kept whole.
std::string warning_text(const std::string& object, const std::string& failure);

// Writes the warning line, time-stamped like the fatal line: "YYYY/MM/DD HH:MM:SS warning: ...".
void warn(const std::string& object, const std::string& failure);

}  // namespace morvane
