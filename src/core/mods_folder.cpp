#include "core/mods_folder.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "core/report.hpp"
#include "platform/console.hpp"
#include "platform/files/files.hpp"

namespace morvane {

namespace {

using FileTime = std::filesystem::file_time_type;

// A folder's modification time is only as fine as its file system's clock (two seconds on FAT):
// a listing is trusted only when the folder had not changed for this long before it was read.
constexpr auto kQuietBefore = std::chrono::seconds(2);

std::optional<FileTime> modified(const std::filesystem::path& folder) {
    std::error_code ec;
    const FileTime time = std::filesystem::last_write_time(folder, ec);
    if (ec) {
        return std::nullopt;
    }
    return time;
}

const std::vector<std::string>& current_listing(FolderListing& c) {
    std::error_code ec;
    std::filesystem::path folder =
        std::filesystem::absolute(platform::files::utf8_path(kModsFolder), ec);
    if (ec) {
        folder = platform::files::utf8_path(kModsFolder);
    }
    const std::optional<FileTime> stamp = modified(folder);
    if (c.trusted && c.folder == folder && c.stamp == stamp) {
        return c.names;
    }
    const FileTime read_at = std::filesystem::file_time_type::clock::now();
    c.names = platform::files::list_sorted(folder);
    c.folder = std::move(folder);
    c.stamp = stamp;
    c.trusted = !stamp || *stamp + kQuietBefore < read_at;
    return c.names;
}

}  // namespace

bool in_mods_folder(FolderListing& listing, const std::string& name) {
    const auto& names = current_listing(listing);
    return std::binary_search(names.begin(), names.end(), name);
}

void mods_folder_changed(FolderListing& listing) {
    listing.trusted = false;
}

UpdatePlan check_for_updates(const std::vector<ModData>& mod_data, FolderListing& listing) {
    UpdatePlan plan;
    if (mod_data.empty()) {
        return plan;
    }
    plan.newest = mod_data.front();
    const std::string* newest_file =
        plan.newest.Files.empty() ? nullptr : &plan.newest.Files.front().Filename;
    // The older versions' first files, in the folder's (byte) order and then the versions'
    // order, looked up in the folder: what going through every entry would find, in its order.
    std::vector<std::pair<const std::string*, size_t>> older;
    for (size_t i = 1; i < mod_data.size(); ++i) {
        const auto& files = mod_data[i].Files;
        if (!files.empty() && (newest_file == nullptr || files.front().Filename != *newest_file)) {
            older.emplace_back(&files.front().Filename, i);
        }
    }
    if (older.empty()) {
        return plan;
    }
    std::stable_sort(older.begin(), older.end(),
                     [](const auto& a, const auto& b) { return *a.first < *b.first; });
    const auto& entries = current_listing(listing);
    for (const auto& [file, i] : older) {
        if (std::binary_search(entries.begin(), entries.end(), *file)) {
            platform::console::line(mod_data[i].Name + " is not most recent version. Updating...");
            plan.outdated_files.push_back(*file);
        }
    }
    return plan;
}

void remove_outdated(const std::vector<std::string>& outdated_files,
                     const std::set<std::string>& keep, FolderListing& listing) {
    const auto path_of = [](const std::string& name) {
        return platform::files::utf8_path(std::string(kModsFolder) + "/" + name);
    };
    for (const auto& name : outdated_files) {
        // Only an entry that still bears exactly this name is deleted, and only when it is not
        // one file with a file the run saved. Where the file system folds letter case, a new
        // file moved in under a name that differs only in case has replaced the older file:
        // its entry may bear either spelling, and the older name now opens the new file.
        if (keep.count(name) != 0 || !in_mods_folder(listing, name) ||
            std::any_of(keep.begin(), keep.end(), [&](const std::string& kept) {
                return platform::files::same_file(path_of(name), path_of(kept));
            })) {
            continue;
        }
        // A file that cannot be deleted (on Windows: one a running game holds open) stays and
        // is told about; the run goes on, and the next one finds it again as older.
        const std::string path = std::string(kModsFolder) + "/" + name;
        if (const auto removed = platform::files::remove(path_of(name)); !removed) {
            warn(path, "not deleted: " + removed.error().text);
        }
        mods_folder_changed(listing);
    }
}

}  // namespace morvane
