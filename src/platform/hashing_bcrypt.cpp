// The Hasher on Windows' CNG (BCrypt) hash objects.

#include <windows.h>

#include <bcrypt.h>

#include <string>

#include "platform/hashing.hpp"

namespace morvane::platform::hashing {

// Keeps the CNG provider and hash handles behind Hasher and releases them with it. The constructor
// opens both and sizes the digest buffer, update feeds the message, and hex_digest finishes it
// once. A failure at any step sets failed_, after which update does nothing and hex_digest returns
// empty text.
struct Hasher::Context {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::string digest;  // sized to the algorithm's digest length

    ~Context() {
        if (hash != nullptr) {
            BCryptDestroyHash(hash);
        }
        if (algorithm != nullptr) {
            BCryptCloseAlgorithmProvider(algorithm, 0);
        }
    }
};

namespace {

// Error and warning statuses have the top bit set and so are negative; success and informational
// codes are not.
bool succeeded(NTSTATUS status) {
    return status >= 0;
}

}  // namespace

Hasher::Hasher(Algorithm algorithm) : context_(std::make_unique<Context>()) {
    const wchar_t* name =
        algorithm == Algorithm::sha512 ? BCRYPT_SHA512_ALGORITHM : BCRYPT_SHA1_ALGORITHM;
    DWORD length = 0;
    ULONG written = 0;
    // Each call needs the handle from the first, so the chain stops at the first failure. Handles
    // not reached stay null, which the Context destructor skips.
    failed_ = !succeeded(BCryptOpenAlgorithmProvider(&context_->algorithm, name, nullptr, 0)) ||
              !succeeded(BCryptGetProperty(context_->algorithm, BCRYPT_HASH_LENGTH,
                                           reinterpret_cast<PUCHAR>(&length), sizeof length,
                                           &written, 0)) ||
              !succeeded(BCryptCreateHash(context_->algorithm, &context_->hash, nullptr, 0, nullptr,
                                          0, 0));
    // BCryptFinishHash wants a buffer of exactly the digest's length: 20 bytes for SHA-1, 64 for
    // SHA-512.
    if (!failed_) {
        context_->digest.assign(length, '\0');
    }
}

Hasher::~Hasher() = default;

void Hasher::update(std::string_view bytes) {
    // BCryptHashData takes at most 4 GiB - 1 bytes per call.
    constexpr size_t kMaxPiece = 1u << 30;
    // A 2.5 GiB view goes in as pieces of 1, 1 and 0.5 GiB; an empty one makes no call.
    while (!failed_ && !bytes.empty()) {
        const auto piece = bytes.substr(0, kMaxPiece);
        failed_ = !succeeded(BCryptHashData(
            context_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data())),
            static_cast<ULONG>(piece.size()), 0));
        bytes.remove_prefix(piece.size());
    }
}

std::string Hasher::hex_digest() {
    std::string& digest = context_->digest;
    if (failed_ ||
        !succeeded(BCryptFinishHash(context_->hash, reinterpret_cast<PUCHAR>(digest.data()),
                                    static_cast<ULONG>(digest.size()), 0))) {
        failed_ = true;
        return {};
    }
    failed_ = true;  // finalised: no further use
    return to_hex(digest);
}

}  // namespace morvane::platform::hashing
