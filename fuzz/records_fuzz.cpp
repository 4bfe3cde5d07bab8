// Fuzzes the JSON decoder of the records (core/records.hpp).
//
// The first input byte selects the record type (Config, ModList or a list of ModData);
// the rest is the document. Checks that:
//  - decode never throws;
//  - a document rejected as not JSON ("not a JSON document: ...") leaves the record empty;
//  - a document is rejected as not JSON exactly when nlohmann's strict parser does not accept it
//    (after the one leading byte order mark the decoder skips, and its own rejections of a second
//    one and of NUL bytes), so the decoding handler never aborts a well-formed document;
//  - a list of ModData decoded keeping only what the program reads (with a generous bound) has
//    the same error, the same number of versions, and the same names and first file names.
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
bool empty(const std::vector<ModData>& r) {
    return r.empty();
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// One leading byte order mark is skipped; what follows it may not start with another (the JSON
// library would skip that one too) nor hold a NUL byte.
bool rejected_before_parsing(std::string_view& document) {
    if (document.substr(0, 3) == kByteOrderMark) {
        document.remove_prefix(3);
    }
    return document.substr(0, 3) == kByteOrderMark || document.find('\0') != std::string_view::npos;
}

template <typename T>
void check(std::string_view document) {
    morvane::Decoded<T> result;
    try {
        result = decode<T>(document);
    } catch (...) {
        __builtin_trap();  // decode must never throw
    }
    const bool not_json =
        result.problem && result.problem->text.rfind("not a JSON document: ", 0) == 0;
    if (not_json && !empty(result.value)) {
        __builtin_trap();
    }
    std::string_view rest = document;
    if (!rejected_before_parsing(rest)) {
        const bool accepted = nlohmann::json::accept(rest.begin(), rest.end());
        if (accepted == not_json) {
            __builtin_trap();
        }
    } else if (!not_json) {
        __builtin_trap();
    }
}

void check_kept(std::string_view document) {
    const auto full = decode<std::vector<ModData>>(document);
    DecodeOptions options;
    options.only_what_is_read = true;
    options.max_cost = 64ull * document.size() + (1u << 20);
    const auto kept = decode_answer<std::vector<ModData>>(document, options);
    if (full.problem.has_value() != kept.problem.has_value() ||
        (full.problem && full.problem->text != kept.problem->text) ||
        full.value.size() != kept.value.size()) {
        __builtin_trap();
    }
    for (std::size_t i = 0; i < full.value.size(); ++i) {
        const ModData& a = full.value[i];
        const ModData& b = kept.value[i];
        if (a.Name != b.Name || a.Files.empty() != b.Files.empty() ||
            (!a.Files.empty() && a.Files.front().Filename != b.Files.front().Filename) ||
            (i == 0 && (a.ID != b.ID || a.Dependencies.size() != b.Dependencies.size()))) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view document(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            check<Config>(document);
            break;
        case 1:
            check<ModList>(document);
            break;
        default:
            check<std::vector<ModData>>(document);
            check_kept(document);
            break;
    }
    return 0;
}
