// The Hasher on OpenSSL's EVP digests.

#include <openssl/evp.h>

#include <array>

#include "platform/hashing.hpp"

namespace morvane::platform::hashing {

// Runs Hasher on an EVP context that is freed with it. The constructor selects the digest, update
// feeds it and hex_digest finalises it; failed_ carries an error from any step to the end, where
// it becomes empty text.
struct Hasher::Context {
    struct Deleter {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Deleter> handle{EVP_MD_CTX_new()};
};

Hasher::Hasher(Algorithm algorithm) : context_(std::make_unique<Context>()) {
    const EVP_MD* digest = algorithm == Algorithm::sha512 ? EVP_sha512() : EVP_sha1();
    // The null test comes first so that a failed allocation never reaches the initialisation. EVP
    // calls return 1 on success.
    failed_ = context_->handle == nullptr ||
              EVP_DigestInit_ex(context_->handle.get(), digest, nullptr) != 1;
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
    // The array fits the largest digest; only the first size bytes are filled, 20 for SHA-1 and 64
    // for SHA-512.
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

}  // namespace morvane::platform::hashing
