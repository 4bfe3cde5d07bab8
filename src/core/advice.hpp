// What the run tells a player about mistakes in what they wrote (the configuration, a mod list,
// the command line), with what to write instead: the reasons of warning lines (report.hpp's
// `warn` writes them). Each is one line per mistake and document, however many names it holds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"

namespace morvane {

// The client type when it is not "client", "server" or "both": says that only the "both" lists
// are installed and what to write (the lower-case value when the text is one of them in other
// letter case). nullopt for the three.
std::optional<std::string> client_type_advice(const std::string& client_type);

// For a client type of "both" and a document whose "client" or "server" list is not empty: says
// that those lists are not installed and how to install them. nullopt otherwise.
std::optional<std::string> both_type_advice(const std::string& client_type,
                                            const ModList& mod_list);

// For a loader with ASCII capital letters: says that the catalogue's loader names are lower case,
// with the lower-case form. nullopt otherwise.
std::optional<std::string> loader_advice(const std::string& loader);

// Which document members belong to.
enum class Document { config, mod_list };

// The members no field takes (nothing when there are none): each key with the members it may
// have been meant for, at most kUnknownShown of them and then "... and N more", and the members
// a document of its kind has.
std::optional<std::string> unknown_members_advice(Document document, const UnknownMembers& unknown);

// The reason for a missing configuration file: "no such file in the working folder (<folder>)",
// without the parenthesis when the folder cannot be told.
std::string missing_config_reason(const std::string& folder);

// Whether a name in the working folder is taken for a misnamed configuration file: it begins with
// "morvane_conf.json" without regard to ASCII letter case ("morvane_conf.json.txt",
// "Morvane_conf.json") and is not that name itself.
bool misnamed_config(const std::string& name);

// The reason for such a file, named as the object of the warning.
std::string misnamed_config_reason();

// The warning text for arguments given on the command line ("warning: ..."): they are ignored,
// each named (at most kUnknownShown, then "... and N more"). nullopt when there are none.
std::optional<std::string> arguments_warning(const std::vector<std::string>& arguments);

}  // namespace morvane
