#include "core/fetcher.hpp"

#include "core/mods_folder.hpp"
#include "core/rules.hpp"
#include "platform/download/download.hpp"
#include "platform/files/files.hpp"

namespace morvane {

Fetched<std::vector<ModData>> FetchNow::query(const std::string& address) {
    return json_from_request<std::vector<ModData>>(state_.asking(), address);
}

platform::Result<std::string> download_now(const platform::download::Transport& via,
                                           const FileData& file,
                                           const std::vector<std::string>& replaceable) {
    return platform::download::download(via, platform::files::utf8_path(kModsFolder), file.Url,
                                        expected_of(file), replaceable);
}

platform::Result<std::string> FetchNow::download(const FileData& file,
                                                 const std::vector<std::string>& replaceable) {
    return download_now(state_.downloading(), file, replaceable);
}

}  // namespace morvane
