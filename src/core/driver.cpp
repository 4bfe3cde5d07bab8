#include "core/driver.hpp"

#include "core/install.hpp"
#include "core/web_stuff.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/uri.hpp"

namespace morvane {
namespace {

using platform::console::line;

template <typename T>
T decode_file(const std::string& path) {
    auto content = platform::files::read_whole(platform::files::utf8_path(path));
    return decode<T>(content.value_or(std::string())).value;
}

std::string bracketed(const std::vector<std::string>& names) {
    std::string text = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += names[i];
    }
    return text + "]";
}

}  // namespace

ModList get_mod_list(const std::string& mod_list_url) {
    if (isValidUrl(mod_list_url)) {
        // An address is printed with the password of its user part, if any, as "***".
        line(platform::uri::redact(mod_list_url));
        return json_from_request<ModList>(mod_list_url).value;
    }
    line(mod_list_url);
    return decode_file<ModList>(mod_list_url);
}

void mod_list_for_type(const std::string& client_type, const ModList& mod_list) {
    static const std::vector<std::string> none;
    const std::vector<std::string>& names = client_type == "client"   ? mod_list.Client
                                            : client_type == "server" ? mod_list.Server
                                            : client_type == "both"   ? mod_list.Both
                                                                      : none;
    line(bracketed(names));
    for (const auto& name : names) {
        line(name);
    }
    line("");
    install_mods(names, mod_list);
}

int run() {
    const Config config = decode_file<Config>(kConfigFile);
    for (const auto& source : config.ModList) {
        const ModList mod_list = get_mod_list(source);
        mod_list_for_type(config.ClientType, mod_list);
        mod_list_for_type("both", mod_list);
    }
    line("");
    line("Done.");
    return 0;
}

}  // namespace morvane
