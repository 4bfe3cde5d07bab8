#include "core/driver.hpp"

#include <cstdint>
#include <memory>
#include <optional>

#include "core/advice.hpp"
#include "core/lookahead.hpp"
#include "core/report.hpp"
#include "core/web_stuff.hpp"
#include "platform/console.hpp"
#include "platform/download/download.hpp"
#include "platform/files/files.hpp"
#include "platform/http/uri.hpp"

namespace morvane {
namespace {

using platform::console::line;

// Reads and decodes a configuration or mod list file, warning about what goes wrong: the record
// is then empty or decoded around the wrong-typed values.
template <typename T>
Decoded<T> decode_file(const std::string& path) {
    const auto content =
        platform::files::read_whole(platform::files::utf8_path(path), kMaxDocumentBytes);
    if (!content) {
        warn(path, content.error().text);
        return Decoded<T>{};
    }
    // Decoded records may cost what answers from the network may: the file's size and 1 MiB.
    DecodeOptions options;
    options.max_cost = static_cast<std::uint64_t>(content->size()) + (1u << 20);
    auto decoded = decode_answer<T>(*content, options);
    if (decoded.problem) {
        warn(path, decoded.problem->text);
    }
    return decoded;
}

void warn_unknown(const std::string& shown, Document document, const UnknownMembers& unknown) {
    if (const auto advice = unknown_members_advice(document, unknown)) {
        warn(shown, *advice);
    }
}

// The advice on a mod list document's own mistakes (what the configuration makes of it aside).
void advise_on_mod_list(const std::string& shown, const ModList& mod_list,
                        const UnknownMembers& unknown) {
    warn_unknown(shown, Document::mod_list, unknown);
    if (const auto advice = loader_advice(mod_list.Loader)) {
        warn(shown, *advice);
    }
}

Config read_config() {
    if (platform::files::missing(platform::files::utf8_path(kConfigFile))) {
        warn(kConfigFile, missing_config_reason(platform::files::working_folder()));
        // Windows Explorer hides extensions: "morvane_conf.json" may be "morvane_conf.json.txt".
        if (const auto misnamed = platform::files::first_entry(".", misnamed_config)) {
            warn(*misnamed, misnamed_config_reason());
        }
        return Config{};
    }
    Decoded<Config> decoded = decode_file<Config>(kConfigFile);
    if (decoded.read) {
        warn_unknown(kConfigFile, Document::config, decoded.unknown);
        if (const auto advice = client_type_advice(decoded.value.ClientType)) {
            warn(kConfigFile, *advice);
        }
    }
    return std::move(decoded.value);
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

ModList get_mod_list(const std::string& mod_list_url, RunState& state) {
    if (isValidUrl(mod_list_url)) {
        // An address is printed with the password of its user part, if any, as "***".
        const std::string shown = platform::uri::redact(mod_list_url);
        line(shown);
        auto fetched = json_from_request<ModList>(state.asking(), mod_list_url);
        if (fetched.error) {
            warn_request(state.failures, shown, fetched.error->text);
        }
        advise_on_mod_list(shown, fetched.value, fetched.unknown);
        return std::move(fetched.value);
    }
    line(mod_list_url);
    Decoded<ModList> decoded = decode_file<ModList>(mod_list_url);
    advise_on_mod_list(mod_list_url, decoded.value, decoded.unknown);
    return std::move(decoded.value);
}

platform::Result<void> mod_list_for_type(const std::string& client_type, const ModList& mod_list,
                                         InstallRun& run) {
    run.list = client_type;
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
    return install_mods(names, mod_list, run);
}

platform::Result<void> run(const RunSettings& settings) {
    const Config config = read_config();
    RunState state(settings);
    // Work ahead lives for the whole run, and stops with it.
    std::unique_ptr<Fetcher> fetch;
    if (settings.work_ahead) {
        fetch = std::make_unique<Lookahead>(state);
    } else {
        fetch = std::make_unique<FetchNow>(state);
    }
    InstallRun install_run{
        .state = state, .fetch = *fetch, .for_server = config.ClientType == "server"};
    for (const auto& source : config.ModList) {
        const ModList mod_list = get_mod_list(source, state);
        install_run.source = isValidUrl(source) ? platform::uri::redact(source) : source;
        if (const auto advice = both_type_advice(config.ClientType, mod_list)) {
            warn(install_run.source, *advice);
        }
        for (const std::string& client_type : {config.ClientType, std::string("both")}) {
            if (auto done = mod_list_for_type(client_type, mod_list, install_run); !done) {
                // The counts and the summary come before the fatal line, which stays the last.
                warn_repeated_failures(state.failures);
                warn_missing(state.missing);
                return done;
            }
        }
    }
    line("");
    line("Done.");
    warn_repeated_failures(state.failures);
    warn_missing(state.missing);
    return {};
}

}  // namespace morvane
