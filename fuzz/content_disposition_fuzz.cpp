// Fuzzes the Content-Disposition file name and the safe file name
// (platform/download/content_disposition.hpp).
//
// The whole input is read as a header; then safe_file_name is applied to the input itself and to
// the header's file name, if any. Checks that:
//  - the input, quoted as the plain file name ("attachment; filename="..."" with "\" and """
//    escaped) or percent-encoded as the extended one ("attachment; filename*=utf-8''..."), comes
//    back as the file name unchanged;
//  - safe_file_name fails on an empty name, a name ending with "/" or "\", or one holding a NUL;
//  - a safe file name is never empty, ".", "..", never holds "/", "\", NUL, another control
//    character or one of <>:"|?*, never ends with "." or " ", and is its own safe file name.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/download/content_disposition.hpp"

namespace {

std::string quoted(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

std::string percent_encoded(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        out += '%';
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
    }
    return out;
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
    const std::optional<std::string> safe = morvane::platform::download::safe_file_name(name);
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
    if (morvane::platform::download::safe_file_name(*safe) != safe) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const std::optional<std::string> name =
            morvane::platform::download::disposition_file_name(text)) {
        check_safe_name(*name);
    }
    const std::string as_plain = "attachment; filename=" + quoted(text);
    const std::string as_extended = "attachment; filename*=utf-8''" + percent_encoded(text);
    if (morvane::platform::download::disposition_file_name(as_plain) != text ||
        morvane::platform::download::disposition_file_name(as_extended) != text) {
        __builtin_trap();
    }
    check_safe_name(text);
    return 0;
}
