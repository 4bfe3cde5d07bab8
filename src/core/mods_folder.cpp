#include "core/mods_folder.hpp"

#include "core/report.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"

namespace morvane {

std::vector<std::string> list_mods_folder() {
    return platform::files::list_sorted(platform::files::utf8_path(kModsFolder));
}

UpdatePlan check_for_updates(const std::vector<ModData>& mod_data) {
    UpdatePlan plan;
    if (mod_data.empty()) {
        return plan;
    }
    plan.newest = mod_data.front();
    const std::string* newest_file =
        plan.newest.Files.empty() ? nullptr : &plan.newest.Files.front().Filename;
    for (const auto& entry : list_mods_folder()) {
        if (newest_file != nullptr && entry == *newest_file) {
            continue;
        }
        for (size_t i = 1; i < mod_data.size(); ++i) {
            const auto& files = mod_data[i].Files;
            if (!files.empty() && files.front().Filename == entry) {
                platform::console::line(mod_data[i].Name +
                                        " is not most recent version. Updating...");
                plan.outdated_files.push_back(entry);
            }
        }
    }
    return plan;
}

void remove_outdated(const std::vector<std::string>& outdated_files,
                     const std::set<std::string>& keep) {
    for (const auto& name : outdated_files) {
        if (keep.count(name) == 0) {
            // A file that cannot be deleted (on Windows: one a running game holds open) stays
            // and is told about; the run goes on, and the next one finds it again as older.
            const std::string path = std::string(kModsFolder) + "/" + name;
            if (const auto error = platform::files::remove(platform::files::utf8_path(path))) {
                const std::string prefix = "remove " + path + ": ";
                const bool named = error->text.rfind(prefix, 0) == 0;
                warn(path,
                     "not deleted: " + (named ? error->text.substr(prefix.size()) : error->text));
            }
        }
    }
}

}  // namespace morvane
