// The portable part of hashing: hex text and whole texts and files. The incremental Hasher is in
// the platform's variant (hashing_openssl.cpp, hashing_bcrypt.cpp).

#include "platform/hashing.hpp"

#include <utility>

#include "platform/files/file_io.hpp"
#include "platform/files/files.hpp"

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
    auto file = files::File::open_read(path);
    if (file.error) {
        result.error = std::move(file.error);
        return result;
    }
    Hasher hasher(algorithm);
    std::string block(64 * 1024, '\0');
    for (;;) {
        auto got = file.value.read(block.data(), block.size());
        if (got.error) {
            result.error = std::move(got.error);
            return result;
        }
        if (got.value == 0) {
            break;
        }
        hasher.update(std::string_view(block.data(), got.value));
    }
    result.value = hasher.hex_digest();
    if (result.value.empty()) {
        result.error = make_error("hash " + files::utf8_name(path) + ": the digest failed");
    }
    return result;
}

}  // namespace morvane::platform::hashing
