// The mods folder: choosing the newest version of a search answer and finding older versions'
// files in the folder.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/records.hpp"

namespace morvane {

// The folder that holds the installed mods, relative to the working directory.
inline constexpr const char* kModsFolder = "mods";

// A run's last listing of the mods folder: the names in it, sorted by byte order (empty when it
// is missing or unreadable), and what it was taken of. The folder is read again only when it
// may have changed since it was last read: the run changed it (see mods_folder_changed), or its
// modification time is not what it was then, or that time was too close to the reading for a
// change in the same clock tick to show.
struct FolderListing {
    std::vector<std::string> names;
    std::filesystem::path folder;  // absolute: the working folder may change
    std::optional<std::filesystem::file_time_type> stamp;  // nullopt when missing
    bool trusted = false;  // read, and nothing has been seen to make it stale
};

// True when the mods folder has an entry of that name.
bool in_mods_folder(FolderListing& listing, const std::string& name);

// Tells the listing that the run has changed the mods folder (a file moved in or deleted): the
// next look reads it again.
void mods_folder_changed(FolderListing& listing);

// The newest version of a search answer and the files of older versions that stand in the
// mods folder. The outdated files are deleted only once the newest version's file is in place.
struct UpdatePlan {
    ModData newest;
    std::vector<std::string> outdated_files;  // names in the mods folder, in announcement order
};

// Takes a search answer (newest first, not empty). For every entry of the mods folder, in name
// order, and every older version whose first file has exactly that name, prints
// "<version name> is not most recent version. Updating..." and notes the file as outdated.
// Versions that list no file, and files named like the newest version's first file, are never
// outdated.
UpdatePlan check_for_updates(const std::vector<ModData>& mod_data, FolderListing& listing);

// Deletes "mods/<name>" for each outdated file, except the files in `keep` (names of files this
// run's downloads have just saved, which may bear an older version's name): a file that is one
// file with a kept one to the file system (see files::same_file), or whose entry no longer bears
// exactly its name, stays. A file that cannot be deleted stays, with the warning
// "warning: mods/<name>: not deleted: <reason>" (report.hpp).
void remove_outdated(const std::vector<std::string>& outdated_files,
                     const std::set<std::string>& keep, FolderListing& listing);

}  // namespace morvane
