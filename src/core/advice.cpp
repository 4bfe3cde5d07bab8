/*
 * Compares what a player wrote with the spellings the program takes and builds the text to show;
 * nothing is printed here, and the functions keep no state, so they can be called in any order.
 * Most of the work is guessing what an unknown key was meant as: unknown_members_advice passes
 * each key to meant_as, which folds it, looks for the other document's members, then for near
 * spellings, then for a few loose synonyms, and has the candidates joined by either. The remaining
 * functions are direct tests of one value that share the quoting helpers.
 */
#include "core/advice.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "platform/text.hpp"

namespace morvane {
namespace {

using platform::text::ascii_lowered;

// Both tables hold the spellings as shown to the player; comparisons fold them first. The closing
// texts in unknown_members_advice spell the same names by hand, so a new member has to be added in
// both places.
constexpr std::array<std::string_view, 2> kConfigMembers = {"client_type", "mod_lists"};
constexpr std::array<std::string_view, 5> kModListMembers = {"loader", "version", "client",
                                                             "server", "both"};

std::string quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// "a", "a" or "b", "a", "b" or "c": the texts quoted.
template <typename Texts>
std::string either(const Texts& texts) {
    std::string text;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) {
            text += i + 1 == texts.size() ? " or " : ", ";
        }
        text += quoted(texts[i]);
    }
    return text;
}

// The key as compared for advice: lower case, without "_", "-", "." and spaces.
std::string folded(std::string_view key) {
    std::string out;
    for (const char c : key) {
        if (c != '_' && c != '-' && c != '.' && c != ' ') {
            out += platform::text::ascii_lower(c);
        }
    }
    return out;
}

// Whether two keys differ by at most one letter (added, dropped or changed).
bool one_letter_apart(std::string_view a, std::string_view b) {
    // From here a is the shorter one, so the size difference below cannot wrap around and only b
    // can hold an extra letter.
    if (a.size() > b.size()) {
        std::swap(a, b);
    }
    if (b.size() - a.size() > 1) {
        return false;
    }
    // Skips the common beginning; i stops at the first difference, or at the end of a when a
    // begins b.
    std::size_t i = 0;
    while (i < a.size() && a[i] == b[i]) {
        ++i;
    }
    // Equal lengths: the differing letter is skipped in both and the rests must match, as with
    // "servar" and "server", where i is 4 and both rests are "r". For identical texts i is the
    // size, and nothing more is skipped, which keeps substr within range.
    if (a.size() == b.size()) {
        return a.substr(i + (i < a.size() ? 1 : 0)) == b.substr(i + (i < b.size() ? 1 : 0));
    }
    // One letter longer: only b's letter is skipped. "clent" and "client" part at i = 2, and both
    // rests are "ent". As i is at most a.size(), i + 1 is at most b.size(), which substr still
    // accepts.
    return a.substr(i) == b.substr(i + 1);
}

// Whether a folded key reads as the member: the same, one letter apart (a plural, a typing
// slip), or holding it ("game_version", "modloader").
bool reads_as(const std::string& key, std::string_view member) {
    const std::string wanted = folded(member);
    // The minimum of four letters keeps a very short member name from matching unrelated keys by a
    // single change or by turning up inside them.
    return key == wanted || (wanted.size() >= 4 && one_letter_apart(key, wanted)) ||
           (wanted.size() >= 4 && key.find(wanted) != std::string::npos);
}

// Several members can match one key: "client_server" folds to "clientserver", which holds both
// "client" and "server". They come back in table order, as views of the table's literals, so they
// stay valid after the call.
template <typename Members>
std::vector<std::string_view> read_as(const std::string& key, const Members& members) {
    std::vector<std::string_view> found;
    for (const std::string_view member : members) {
        if (reads_as(key, member)) {
            found.push_back(member);
        }
    }
    return found;
}

// What a member no field takes may have been meant as, e.g. " (meant as \"mod_lists\"?)"; empty
// when nothing comes to mind.
std::string meant_as(Document document, const std::string& key) {
    const std::string k = folded(key);
    // A very long key gets no guess, but unknown_members_advice still names it.
    if (k.size() > 2 * kUnknownKeyBytes) {
        return "";
    }
    const bool config = document == Document::config;
    // A member of the other kind of document.
    for (const std::string_view member :
         config ? std::vector<std::string_view>(kModListMembers.begin(), kModListMembers.end())
                : std::vector<std::string_view>(kConfigMembers.begin(), kConfigMembers.end())) {
        // This has to come before the near spellings: in a mod list, "client_type" folds to
        // "clienttype", which holds "client" and would otherwise be taken for that member. The
        // added "s" also catches plurals, such as "loaders" in the configuration.
        if (k == folded(member) || k == folded(member) + "s") {
            return config ? " (a member of a mod list, not of the configuration)"
                          : " (a member of morvane_conf.json, not of a mod list)";
        }
    }
    std::vector<std::string_view> members;
    if (config) {
        members = read_as(k, kConfigMembers);
        // The synonyms are tried only when no spelling comes near, and they must equal the whole
        // folded key, since words as short as "mod" or "url" would turn up inside many others.
        if (members.empty()) {
            for (const char* other : {"type", "side", "mode"}) {
                if (k == other) {
                    members = {"client_type"};
                }
            }
            for (const char* other : {"list", "lists", "mods", "mod", "sources", "source", "urls",
                                      "url", "files", "paths"}) {
                if (k == other) {
                    members = {"mod_lists"};
                }
            }
        }
    } else {
        members = read_as(k, kModListMembers);
        // "mod_list" within a mod list gets here: it is not the configuration's "modlists" and
        // resembles no member, but "modlist" is in the words below, giving " (meant as "both",
        // "client" or "server"?)".
        if (members.empty()) {
            for (const char* other :
                 {"mods", "mod", "list", "lists", "modlist", "modlists", "names", "projects"}) {
                if (k == other) {
                    members = {"both", "client", "server"};
                }
            }
            for (const char* other : {"shared", "common", "all"}) {
                if (k == other) {
                    members = {"both"};
                }
            }
        }
    }
    return members.empty() ? "" : " (meant as " + either(members) + "?)";
}

}  // namespace

std::optional<std::string> client_type_advice(const std::string& client_type) {
    // The comparison is exact, so "Client" goes on to the advice below.
    if (client_type == "client" || client_type == "server" || client_type == "both") {
        return std::nullopt;
    }
    const std::string installed = "so only the mod lists' \"both\" lists are installed";
    if (client_type.empty()) {
        return "no client_type, " + installed +
               ": write \"client_type\": \"client\", \"server\" or \"both\"";
    }
    const std::string lowered = ascii_lowered(client_type);
    // Tells a mere letter case slip from another value: "Client" is answered with "client", while
    // "clients" or " client" gets "one of those three".
    const bool one = lowered == "client" || lowered == "server" || lowered == "both";
    return "client_type " + quoted(client_type) +
           " is not \"client\", \"server\" or \"both\" (spelt exactly so), " + installed +
           ": write " + (one ? quoted(lowered) : std::string("one of those three"));
}

std::optional<std::string> both_type_advice(const std::string& client_type,
                                            const ModList& mod_list) {
    if (client_type != "both") {
        return std::nullopt;
    }
    std::vector<std::string_view> lists;
    if (!mod_list.Client.empty()) {
        lists.push_back("client");
    }
    if (!mod_list.Server.empty()) {
        lists.push_back("server");
    }
    // Must stay ahead of lists[0] below, which needs at least one entry.
    if (lists.empty()) {
        return std::nullopt;
    }
    std::string named = quoted(lists[0]);
    if (lists.size() > 1) {
        named += " and " + quoted(lists[1]);
    }
    // With both lists filled, the player is told to write "client" or "server", as one client_type
    // cannot name the two; with one filled, the wording turns singular and names just that list.
    return "client_type \"both\" installs only the \"both\" list (twice), not this list's " +
           named + (lists.size() > 1 ? " lists" : " list") + ": to install " +
           (lists.size() > 1 ? "one of them" : "it") + ", write \"client_type\": " + either(lists) +
           " in morvane_conf.json";
}

std::optional<std::string> loader_advice(const std::string& loader) {
    // Lowering changes nothing when there are no ASCII capitals, so an empty loader gives no
    // advice either.
    const std::string lowered = ascii_lowered(loader);
    if (lowered == loader) {
        return std::nullopt;
    }
    return "loader " + quoted(loader) +
           " has capital letters, but the catalogue's loader names are lower case: write " +
           quoted(lowered);
}

std::optional<std::string> unknown_members_advice(Document document,
                                                  const UnknownMembers& unknown) {
    // Only the shown keys are tested, so a count in unknown.more alone gives no text.
    if (unknown.shown.empty()) {
        return std::nullopt;
    }
    std::string text = "members that are not read: ";
    for (std::size_t i = 0; i < unknown.shown.size(); ++i) {
        // For a configuration holding "mod_list" and "loader" this adds "mod_list" (meant as
        // "mod_lists"?), then "loader" (a member of a mod list, not of the configuration).
        text +=
            (i > 0 ? ", " : "") + quoted(unknown.shown[i]) + meant_as(document, unknown.shown[i]);
    }
    if (unknown.more > 0) {
        text += " ... and " + std::to_string(unknown.more) + " more";
    }
    if (document == Document::config) {
        return text + "; the configuration's members are \"client_type\" and \"mod_lists\"";
    }
    return text +
           "; a mod list's members are \"loader\", \"version\", \"client\", \"server\" and "
           "\"both\"";
}

std::string missing_config_reason(const std::string& folder) {
    if (folder.empty()) {
        return "no such file in the working folder";
    }
    return "no such file in the working folder (" + folder + ")";
}

bool misnamed_config(const std::string& name) {
    constexpr std::string_view config = "morvane_conf.json";
    // The exact name is ruled out first, as it would pass the caseless comparison too. Only the
    // beginning is compared, so whatever follows it, such as ".txt" or ".bak", does not matter.
    return name.size() >= config.size() && name != config &&
           platform::text::equal_ignoring_case(std::string_view(name).substr(0, config.size()),
                                               config);
}

std::string misnamed_config_reason() {
    return "not read, as the configuration must be named morvane_conf.json exactly (Windows "
           "Explorer may hide the end of a name, such as .txt): rename it to morvane_conf.json";
}

std::optional<std::string> arguments_warning(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        return std::nullopt;
    }
    std::string text = "warning: arguments are ignored (";
    for (std::size_t i = 0; i < arguments.size() && i < kUnknownShown; ++i) {
        // Long arguments are cut to keep the warning readable; the dots are added only when
        // something was really cut off, which the sizes tell.
        std::string shown =
            arguments[i].substr(0, platform::text::utf8_prefix(arguments[i], kUnknownKeyBytes));
        if (shown.size() < arguments[i].size()) {
            shown += "...";
        }
        text += (i > 0 ? ", " : "") + quoted(shown);
    }
    // The test also keeps the unsigned subtraction from wrapping around; with two arguments beyond
    // the limit the list ends in "... and 2 more".
    if (arguments.size() > kUnknownShown) {
        text += " ... and " + std::to_string(arguments.size() - kUnknownShown) + " more";
    }
    return text +
           "): morvane takes none; what it installs is written in morvane_conf.json in the "
           "working folder";
}

}  // namespace morvane
