// The words of the warnings about mistakes in what the player wrote.
#include "core/advice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace morvane {
namespace {

// What each member no field takes is taken for, in a line of its own.
TEST(Advice, MembersNoFieldTakesAreTakenForTheNearestMembers) {
    // Each row pairs an unread member with the exact words the advice must show for it. The key is
    // quoted as written, so the trailing blank of "mod-lists " stays visible, and "zzz", which
    // resembles nothing, is shown without a suggestion.
    const std::pair<std::string, std::string> config[] = {
        {"modlist", R"("modlist" (meant as "mod_lists"?))"},
        {"mod-lists ", R"("mod-lists " (meant as "mod_lists"?))"},
        {"lists", R"("lists" (meant as "mod_lists"?))"},
        {"type", R"("type" (meant as "client_type"?))"},
        {"clienttype", R"("clienttype" (meant as "client_type"?))"},
        {"Loader", R"("Loader" (a member of a mod list, not of the configuration))"},
        {"zzz", R"("zzz")"},
    };
    // The whole message is compared, so a change to its wording or to the order of the member
    // names fails every row.
    for (const auto& [key, shown] : config) {
        SCOPED_TRACE(key);
        EXPECT_EQ(unknown_members_advice(Document::config, UnknownMembers{{key}, 0}),
                  "members that are not read: " + shown +
                      "; the configuration's members are \"client_type\" and \"mod_lists\"");
    }
    // Not only spelling counts here: "shared" is taken for "both", and "projects" gets three
    // candidates. The last two rows are members of the other document, so they are told where they
    // belong instead of getting a nearest name.
    const std::pair<std::string, std::string> mod_list[] = {
        {"clients", R"("clients" (meant as "client"?))"},
        {"server_mods", R"("server_mods" (meant as "server"?))"},
        {"mcversion", R"("mcversion" (meant as "version"?))"},
        {"modloader", R"("modloader" (meant as "loader"?))"},
        {"shared", R"("shared" (meant as "both"?))"},
        {"projects", R"("projects" (meant as "both", "client" or "server"?))"},
        {"client_type", R"("client_type" (a member of morvane_conf.json, not of a mod list))"},
        {"mod_lists", R"("mod_lists" (a member of morvane_conf.json, not of a mod list))"},
    };
    for (const auto& [key, shown] : mod_list) {
        SCOPED_TRACE(key);
        EXPECT_EQ(unknown_members_advice(Document::mod_list, UnknownMembers{{key}, 0}),
                  "members that are not read: " + shown +
                      "; a mod list's members are \"loader\", \"version\", \"client\", \"server\" "
                      "and \"both\"");
    }
    // With nothing unread there is no advice at all, not a message with an empty list;
    // warn_unknown in the driver prints whatever it gets.
    EXPECT_EQ(unknown_members_advice(Document::mod_list, UnknownMembers{}), std::nullopt);
}

TEST(Advice, OnlyMistakesAreAdvisedOn) {
    for (const char* type : {"client", "server", "both"}) {
        EXPECT_EQ(client_type_advice(type), std::nullopt) << type;
    }
    // Nothing is left out here: the list's only names are in the "both" list, which this
    // client_type installs.
    ModList shared_only;
    shared_only.Both = {"a"};
    EXPECT_EQ(both_type_advice("both", shared_only), std::nullopt);
    // Choosing one side leaves the other side's names uninstalled, yet that alone brings no
    // advice.
    ModList sides;
    sides.Client = {"a"};
    sides.Server = {"b"};
    EXPECT_EQ(both_type_advice("client", sides), std::nullopt);
    // The driver installs the list of the configured type and then "both". With client_type "both"
    // that is the same list twice, and the "server" names are never reached.
    ModList server_only;
    server_only.Server = {"b"};
    EXPECT_EQ(both_type_advice("both", server_only),
              "client_type \"both\" installs only the \"both\" list (twice), not this list's "
              "\"server\" list: to install it, write \"client_type\": \"server\" in "
              "morvane_conf.json");
    // An empty loader must stay silent too, since get_mod_list asks for this advice even when the
    // mod list could not be read.
    EXPECT_EQ(loader_advice("fabric"), std::nullopt);
    EXPECT_EQ(loader_advice(""), std::nullopt);
    EXPECT_EQ(loader_advice("NeoForge"),
              "loader \"NeoForge\" has capital letters, but the catalogue's loader names are lower "
              "case: write \"neoforge\"");
    EXPECT_EQ(arguments_warning({}), std::nullopt);
    // Near misses of the configuration's name: an extension added or doubled, other capitals, a
    // trailing blank. The driver looks for them only once the properly named file is missing.
    for (const char* name : {"morvane_conf.json.txt", "morvane_conf.json.json", "Morvane_Conf.JSON",
                             "morvane_conf.json "}) {
        EXPECT_TRUE(misnamed_config(name)) << name;
    }
    // The right name itself is no mistake, and neither a cut-off extension nor a longer name that
    // merely ends in it counts as one.
    for (const char* name : {"morvane_conf.json", "morvane_conf.jso", "my morvane_conf.json"}) {
        EXPECT_FALSE(misnamed_config(name)) << name;
    }
}

}  // namespace
}  // namespace morvane
