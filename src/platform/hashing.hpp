// Checksums of downloaded files: incremental SHA-512 and SHA-1 (OpenSSL on POSIX systems, CNG on
// Windows), written as lower-case hexadecimal text.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace morvane::platform::hashing {

enum class Algorithm { sha1, sha512 };

// Feeds bytes in pieces and gives the digest of all of them.
class Hasher {
  public:
    explicit Hasher(Algorithm algorithm);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    // Adds bytes to the message.
    void update(std::string_view bytes);
    // The lower-case hex digest of everything added so far; empty when the hash could not be
    // computed (the library failed). The hasher is not usable afterwards.
    std::string hex_digest();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
    bool failed_ = false;
};

// The bytes of a digest as lower-case hexadecimal text.
std::string to_hex(std::string_view digest);

// The lower-case hex digest of a file's content; the error "read <path>: <reason>" when it
// cannot be read.
Result<std::string> hash_file(Algorithm algorithm, const std::filesystem::path& path);

}  // namespace morvane::platform::hashing
