// Fuzzes the JSON decoder of the records (core/records.hpp).
//
// The first input byte selects the record type (Config, ModList, ModData or a list of ModData);
// the rest is the document. Checks that:
//  - decode never throws;
//  - a document rejected as not JSON ("not a JSON document: ...") leaves the record empty;
//  - a document is rejected as not JSON exactly when nlohmann's strict parser does not accept it
//    (after the decoder's own rejections of a leading byte order mark and of NUL bytes), so the
//    decoding handler never aborts a well-formed document.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/records.hpp"

namespace {

using namespace morvane;

bool empty(const Config& r) {
    return r.ClientType.empty() && r.ModList.empty();
}
bool empty(const ModList& r) {
    return r.Both.empty() && r.Client.empty() && r.Server.empty() && r.Version.empty() &&
           r.Loader.empty();
}
bool empty(const ModData& r) {
    return r.Name.empty() && r.ID.empty() && r.Files.empty() && r.Versions.empty() &&
           r.Loaders.empty() && r.Dependencies.empty();
}
bool empty(const std::vector<ModData>& r) {
    return r.empty();
}

bool rejected_before_parsing(std::string_view document) {
    return document.substr(0, 3) == "\xEF\xBB\xBF" || document.find('\0') != std::string_view::npos;
}

template <typename T>
void check(std::string_view document) {
    morvane::platform::Result<T> result;
    try {
        result = decode<T>(document);
    } catch (...) {
        __builtin_trap();  // decode must never throw
    }
    const bool not_json = result.error && result.error->text.rfind("not a JSON document: ", 0) == 0;
    if (not_json && !empty(result.value)) {
        __builtin_trap();
    }
    if (!rejected_before_parsing(document)) {
        const bool accepted = nlohmann::json::accept(document.begin(), document.end());
        if (accepted == not_json) {
            __builtin_trap();
        }
    } else if (!not_json) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view document(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            check<Config>(document);
            break;
        case 1:
            check<ModList>(document);
            break;
        case 2:
            check<ModData>(document);
            break;
        default:
            check<std::vector<ModData>>(document);
            break;
    }
    return 0;
}
