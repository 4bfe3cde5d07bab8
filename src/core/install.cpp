#include "core/install.hpp"

#include <algorithm>

#include "core/network.hpp"
#include "core/search.hpp"
#include "platform/console.hpp"
#include "platform/download.hpp"
#include "platform/files.hpp"

namespace morvane {
namespace {

using platform::console::line;

// The files being installed further up the dependency chain. A saved name that differs from the
// catalogue's file name defeats the presence check, so this is what ends such cycles.
using Chain = std::vector<std::string>;

bool installable(const std::vector<ModData>& mods) {
    return !mods.empty() && !mods.front().Files.empty();
}

bool is_installed(const std::string& file_name) {
    const auto entries = list_mods_folder();
    return std::binary_search(entries.begin(), entries.end(), file_name);
}

void install_version(const UpdatePlan& plan, const ModList& mod_list, Chain& chain) {
    const ModData& mod = plan.newest;
    if (mod.Files.empty()) {
        return;
    }
    const FileData& file = mod.Files.front();
    if (is_installed(file.Filename)) {
        remove_outdated(plan.outdated_files);
        return;
    }
    if (std::find(chain.begin(), chain.end(), file.Url) != chain.end()) {
        return;
    }

    line("");
    line("Downloading " + mod.Name + " ...");
    platform::download::Expected expected{file.Size, file.Hashes.Sha512, file.Hashes.Sha1};
    auto saved = platform::download::download({download_client(), retry_policy()},
                                              platform::files::utf8_path(kModsFolder), file.Url,
                                              expected, plan.outdated_files);
    if (saved.error) {
        platform::console::fatal(saved.error->text);
    }
    remove_outdated(plan.outdated_files);
    line("File saved as " + file.Filename);

    if (mod.Dependencies.empty()) {
        return;
    }
    line("Dependencies found. Installing...");
    chain.push_back(file.Url);
    for (const auto& dependency : mod.Dependencies) {
        line(dependency.ProjectId + " is " + dependency.Type + " for " + mod.Name);
        if (dependency.Type != "required") {
            continue;
        }
        auto found = search_mod(dependency.ProjectId, mod_list.Loader, mod_list.Version);
        if (!installable(found)) {
            line("No valid version found for " + dependency.Filename + ". Skipping...");
            continue;
        }
        install_version(check_for_updates(found), mod_list, chain);
    }
    chain.pop_back();
}

}  // namespace

void install_mods(const std::vector<std::string>& names, const ModList& mod_list) {
    for (const auto& name : names) {
        auto found = search_mod(name, mod_list.Loader, mod_list.Version);
        if (!installable(found)) {
            line("No valid version found for " + name + ". Skipping...");
            continue;
        }
        download_mod(check_for_updates(found), mod_list);
    }
}

void download_mod(const UpdatePlan& plan, const ModList& mod_list) {
    Chain chain;
    install_version(plan, mod_list, chain);
}

}  // namespace morvane
