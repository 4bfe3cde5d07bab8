#include "core/install.hpp"

#include <algorithm>

#include "core/report.hpp"
#include "core/rules.hpp"
#include "core/search.hpp"
#include "platform/console.hpp"

namespace morvane {
namespace {

using platform::console::line;

// A version being installed further up the dependency chain. A saved name that differs from the
// catalogue's file name defeats the presence check, and a catalogue may list a fresh file address
// on every answer, so each of these ends a cycle.
struct Link {
    std::string url;
    std::string project_id;  // may be empty: then it matches nothing
    std::string saved_name;
};
using Chain = std::vector<Link>;

bool in_chain(const Chain& chain, const FileData& file, const std::string& project_id) {
    return std::any_of(chain.begin(), chain.end(), [&](const Link& link) {
        return link.url == file.Url || (!project_id.empty() && link.project_id == project_id);
    });
}

bool saved_in_chain(const Chain& chain, const std::string& saved_name) {
    return std::any_of(chain.begin(), chain.end(),
                       [&](const Link& link) { return link.saved_name == saved_name; });
}

// A required dependency as the summary and the warnings name it, with the listed mod it came
// with.
std::string needed_by(const DependencyData& dependency, const std::string& listed) {
    return dependency_name(dependency.ProjectId, dependency.Filename, listed);
}

// Notes a version that is in the mods folder now, under `name`, when a server does not load it.
void note_client_only(const ModData& mod, const std::string& name, InstallRun& run) {
    if (run.for_server && for_clients_only(mod.Environment)) {
        add_name(run.client_only, name);
    }
}

// Prints why nothing is installed for a search, and notes it for the summary under `name`.
void skip(const std::string& shown, const NextStep& next, const ModList& mod_list, InstallRun& run,
          const std::string& name) {
    line("No valid version found for " + shown + ". Skipping...");
    note_missing(run.state.missing, next.why, mod_list.Loader, mod_list.Version, name);
}

// Installs what a search found for `name` (the listed name, or a dependency's `needed_by`).
platform::Result<void> install_version(const Found& found, const UpdatePlan& plan,
                                       const std::string& name, const ModList& mod_list,
                                       InstallRun& run, Chain& chain) {
    const ModData& mod = plan.newest;
    const FileData& file = mod.Files.front();
    if (in_chain(chain, file, mod.ID)) {
        remove_outdated(plan.outdated_files, run.saved, run.state.folder);
        return {};
    }
    if (found.next.action == NextStep::Action::keep) {
        remove_outdated(plan.outdated_files, run.saved, run.state.folder);
        note_client_only(mod, name, run);
        return {};
    }

    line("");
    line("Downloading " + mod.Name + " ...");
    auto saved = run.fetch.download(file, plan.outdated_files);
    mods_folder_changed(run.state.folder);
    if (!saved) {
        return saved.error();
    }
    run.saved.insert(*saved);
    remove_outdated(plan.outdated_files, run.saved, run.state.folder);
    line("File saved as " + file.Filename);
    note_client_only(mod, name, run);

    if (mod.Dependencies.empty() || saved_in_chain(chain, *saved)) {
        return {};
    }
    line("Dependencies found. Installing...");
    chain.push_back(Link{file.Url, mod.ID, *saved});
    platform::Result<void> done;
    for (size_t i = 0; i < mod.Dependencies.size() && done; ++i) {
        const DependencyData& dependency = mod.Dependencies[i];
        line(dependency.ProjectId + " is " + dependency.Type + " for " + mod.Name);
        switch (found.next.dependencies[i]) {
            case Follow::shown:
                break;
            case Follow::too_deep:
                warn(dependency.ProjectId,
                     "not installed: required dependencies are followed at most " +
                         std::to_string(kMaxDependencyDepth) + " levels deep");
                note_missing(run.state.missing, Missing::too_deep, mod_list.Loader,
                             mod_list.Version, needed_by(dependency, run.listed));
                break;
            case Follow::searched: {
                const Found next = search_mod(dependency.ProjectId, mod_list.Loader,
                                              mod_list.Version, run.fetch, run.state, chain.size());
                const std::string needed = needed_by(dependency, run.listed);
                if (next.next.action == NextStep::Action::skip) {
                    skip(dependency.Filename, next.next, mod_list, run, needed);
                    break;
                }
                done = install_version(next, check_for_updates(next.versions, run.state.folder),
                                       needed, mod_list, run, chain);
                break;
            }
        }
    }
    chain.pop_back();
    return done;
}

}  // namespace

platform::Result<void> install_mods(const std::vector<std::string>& names, const ModList& mod_list,
                                    InstallRun& run) {
    run.fetch.foresee(names, mod_list.Loader, mod_list.Version);
    platform::Result<void> done;
    for (const auto& name : names) {
        run.fetch.next_name();
        run.listed = name;
        const Found found =
            search_mod(name, mod_list.Loader, mod_list.Version, run.fetch, run.state);
        if (found.next.action == NextStep::Action::skip) {
            skip(name, found.next, mod_list, run, name);
            continue;
        }
        if (done = download_mod(found, mod_list, run); !done) {
            break;
        }
    }
    warn_client_only(run.source, run.list, run.client_only);
    run.client_only = {};
    return done;
}

platform::Result<void> download_mod(const Found& found, const ModList& mod_list, InstallRun& run) {
    Chain chain;
    return install_version(found, check_for_updates(found.versions, run.state.folder), run.listed,
                           mod_list, run, chain);
}

}  // namespace morvane
