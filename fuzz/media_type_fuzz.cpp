// Fuzzes Content-Disposition parsing and the safe file name (platform/media_type.hpp).
//
// The whole input is parsed as a header; then safe_file_name is applied to the input itself and
// to the parsed "filename" parameter, if any. Checks that:
//  - a parsed type is not empty and, like every parameter name, has no upper-case ASCII letter;
//  - safe_file_name fails on an empty name, a name ending with "/" or "\", or one holding a NUL;
//  - a safe file name is never empty, ".", "..", never holds "/", "\", NUL, another control
//    character or one of <>:"|?*, never ends with "." or " ", and is its own safe file name.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/media_type.hpp"

namespace {

bool has_upper(std::string_view text) {
    for (const char c : text) {
        if (c >= 'A' && c <= 'Z') {
            return true;
        }
    }
    return false;
}

bool allowed_in_name(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
        return false;
    }
    switch (c) {
        case '/':
        case '\\':
        case '<':
        case '>':
        case ':':
        case '"':
        case '|':
        case '?':
        case '*':
            return false;
        default:
            return true;
    }
}

void check_safe_name(std::string_view name) {
    const std::optional<std::string> safe = morvane::platform::safe_file_name(name);
    const bool must_fail = name.empty() || name.back() == '/' || name.back() == '\\' ||
                           name.find('\0') != std::string_view::npos;
    if (!safe) {
        return;
    }
    if (must_fail || safe->empty() || *safe == "." || *safe == "..") {
        __builtin_trap();
    }
    for (const char c : *safe) {
        if (!allowed_in_name(c)) {
            __builtin_trap();
        }
    }
    if (safe->back() == '.' || safe->back() == ' ') {
        __builtin_trap();
    }
    if (morvane::platform::safe_file_name(*safe) != safe) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<morvane::platform::MediaType> parsed =
        morvane::platform::parse_media_type(text);
    if (parsed) {
        if (parsed->type.empty() || has_upper(parsed->type)) {
            __builtin_trap();
        }
        for (const auto& [key, value] : parsed->params) {
            if (key.empty() || has_upper(key)) {
                __builtin_trap();
            }
        }
        if (const auto found = parsed->params.find("filename"); found != parsed->params.end()) {
            check_safe_name(found->second);
        }
    }
    check_safe_name(text);
    return 0;
}
