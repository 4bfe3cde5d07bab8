#include "core/rules.hpp"

#include <gtest/gtest.h>

namespace morvane {
namespace {

TEST(VersionListAddress, EncodesTheNameAsOneSegmentAndTheFiltersAsAFormQuery) {
    struct Case {
        const char* name;
        const char* loader;
        const char* version;
        const char* address;
    };
    const Case cases[] = {
        {"sodium", "fabric", "1.21.1",
         "https://api.modrinth.com/v2/project/sodium/version"
         "?game_versions=%5B%221.21.1%22%5D&loaders=%5B%22fabric%22%5D"},
        {"L", "L", "V",
         "https://api.modrinth.com/v2/project/L/version"
         "?game_versions=%5B%22V%22%5D&loaders=%5B%22L%22%5D"},
        {"My-Mod_2.x", "", "",
         "https://api.modrinth.com/v2/project/My-Mod_2.x/version"
         "?game_versions=%5B%22%22%5D&loaders=%5B%22%22%5D"},
        {"a/b?c#d%e", "neo forge", "1.20",
         "https://api.modrinth.com/v2/project/a%2Fb%3Fc%23d%25e/version"
         "?game_versions=%5B%221.20%22%5D&loaders=%5B%22neo+forge%22%5D"},
        {"caf\xc3\xa9", "q&a=1", "1.21",
         "https://api.modrinth.com/v2/project/caf%C3%A9/version"
         "?game_versions=%5B%221.21%22%5D&loaders=%5B%22q%26a%3D1%22%5D"},
        {"", "L", "V",
         "https://api.modrinth.com/v2/project//version"
         "?game_versions=%5B%22V%22%5D&loaders=%5B%22L%22%5D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(version_list_address(c.name, c.loader, c.version), c.address);
    }
}

}  // namespace
}  // namespace morvane
