#include "platform/hashing.hpp"

#include <openssl/evp.h>

#include <array>
#include <utility>

#include "platform/file_io.hpp"
#include "platform/files.hpp"

namespace morvane::platform::hashing {
namespace {

const EVP_MD* digest_of(Algorithm algorithm) {
    return algorithm == Algorithm::sha512 ? EVP_sha512() : EVP_sha1();
}

std::string to_hex(const unsigned char* bytes, unsigned int size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace

struct Hasher::Context {
    struct Deleter {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Deleter> handle{EVP_MD_CTX_new()};
};

Hasher::Hasher(Algorithm algorithm) : context_(std::make_unique<Context>()) {
    failed_ = context_->handle == nullptr ||
              EVP_DigestInit_ex(context_->handle.get(), digest_of(algorithm), nullptr) != 1;
}

Hasher::~Hasher() = default;

void Hasher::update(std::string_view bytes) {
    if (!failed_ && !bytes.empty()) {
        failed_ = EVP_DigestUpdate(context_->handle.get(), bytes.data(), bytes.size()) != 1;
    }
}

std::string Hasher::hex_digest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (failed_ || EVP_DigestFinal_ex(context_->handle.get(), digest.data(), &size) != 1) {
        failed_ = true;
        return {};
    }
    failed_ = true;  // finalised: no further use
    return to_hex(digest.data(), size);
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
