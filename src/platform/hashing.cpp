// The portable part of hashing: hex text and whole texts and files. The incremental Hasher is in
// the platform's variant (hashing_openssl.cpp, hashing_bcrypt.cpp).

#include "platform/hashing.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "platform/files.hpp"

namespace morvane::platform::hashing {

std::string to_hex(std::string_view digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const char c : digest) {
        const auto byte = static_cast<unsigned char>(c);
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

std::string hex_digest(Algorithm algorithm, std::string_view bytes) {
    Hasher hasher(algorithm);
    hasher.update(bytes);
    return hasher.hex_digest();
}

Result<std::string> hash_file(Algorithm algorithm, const std::filesystem::path& path) {
    Result<std::string> result;
    auto fail = [&](int code) {
        const std::string reason =
            code != 0 ? std::generic_category().message(code) : std::string("input/output error");
        result.error = make_error("read " + files::utf8_name(path) + ": " + reason);
        return result;
    };
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail(errno);
    }
    Hasher hasher(algorithm);
    std::string block(64 * 1024, '\0');
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        hasher.update(std::string_view(block.data(), static_cast<size_t>(in.gcount())));
    }
    if (in.bad()) {
        return fail(errno);
    }
    result.value = hasher.hex_digest();
    if (result.value.empty()) {
        result.error = make_error("hash " + files::utf8_name(path) + ": the digest failed");
    }
    return result;
}

}  // namespace morvane::platform::hashing
