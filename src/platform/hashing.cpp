// The portable part of hashing: hex text and whole texts and files. The incremental Hasher is in
// the platform's variant (hashing_openssl.cpp, hashing_bcrypt.cpp).

#include "platform/hashing.hpp"

#include <utility>

#include "platform/files/file_io.hpp"
#include "platform/files/files.hpp"

namespace morvane::platform::hashing {

// Turns digests into hex text and hashes files in blocks, so memory use does not grow with file
// size. hash_file opens the file, hash_open_file feeds each block to a Hasher, and open, read and
// digest failures all come back as the Result's error.
std::string to_hex(std::string_view digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const char c : digest) {
        // A plain char may be signed, and a negative value would index outside the table. Byte
        // 0xa0 gives digits 10 and 0, "a0".
        const auto byte = static_cast<unsigned char>(c);
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

namespace {

Result<std::string> hash_open_file(Algorithm algorithm, const std::filesystem::path& path,
                                   files::File& file) {
    Hasher hasher(algorithm);
    std::string block(64 * 1024, '\0');
    for (;;) {
        auto got = file.read(block.data(), block.size());
        if (!got) {
            return std::move(got.error());
        }
        // A read of zero bytes is the end of the file; an empty file thus gets the digest of the
        // empty message.
        if (*got == 0) {
            break;
        }
        hasher.update(std::string_view(block.data(), *got));
    }
    std::string digest = hasher.hex_digest();
    // update reports nothing, so a failure in any block shows up here as an empty digest.
    if (digest.empty()) {
        return make_error("hash " + files::utf8_name(path) + ": the digest failed");
    }
    return digest;
}

}  // namespace

Result<std::string> hash_file(Algorithm algorithm, const std::filesystem::path& path) {
    return files::File::open_read(path).and_then(
        [&](files::File file) { return hash_open_file(algorithm, path, file); });
}

}  // namespace morvane::platform::hashing
