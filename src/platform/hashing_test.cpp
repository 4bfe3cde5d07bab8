// Digests against published test vectors, fed whole and in pieces.

#include "platform/hashing.hpp"

#include <gtest/gtest.h>

namespace morvane::platform::hashing {
namespace {

// Checks Hasher, to_hex and hash_file without any files on disk. Each message is hashed twice, in
// one update and in pieces, and both must give the same known digest, so neither the split nor an
// empty update may matter.
TEST(Hashing, GivesPublishedDigestsWholeAndInPieces) {
    struct Case {
        Algorithm algorithm;
        std::string message;
        std::string digest;
    };
    const std::string million_a(1'000'000, 'a');
    const std::vector<Case> cases = {
        {Algorithm::sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {Algorithm::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {Algorithm::sha1, million_a, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {Algorithm::sha512, "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2"
         "877eec2f63b931bd47417a81a538327af927da3e"},
        {Algorithm::sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
         "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {Algorithm::sha512, million_a,
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432c"
         "e577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digest);
        Hasher whole(c.algorithm);
        whole.update(c.message);
        EXPECT_EQ(whole.hex_digest(), c.digest);
        Hasher hasher(c.algorithm);
        // 4099 is 3 more than a multiple of both hashes' block sizes (64 and 128 bytes), so pieces
        // straddle block boundaries. The million bytes go in as 243 full pieces and one of 3943;
        // the empty message skips the loop.
        for (size_t at = 0; at < c.message.size(); at += 4099) {
            hasher.update(std::string_view(c.message).substr(at, 4099));
        }
        hasher.update("");
        EXPECT_EQ(hasher.hex_digest(), c.digest);
        EXPECT_EQ(hasher.hex_digest(), "");  // finalised
    }
}

TEST(Hashing, WritesDigestsAsLowerCaseHex) {
    // The length is given because the first byte is NUL, which would otherwise end the string. The
    // bytes cover a leading zero digit and values above 0x7f.
    EXPECT_EQ(to_hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    EXPECT_EQ(to_hex(""), "");
}

TEST(Hashing, ReportsAFileThatCannotBeRead) {
    auto result = hash_file(Algorithm::sha512, "no-such-folder/no-such-file.jar");
    ASSERT_FALSE(result);
    // rfind from position 0 tests for a prefix; the reason after it comes from the system and
    // varies.
    EXPECT_EQ(result.error().text.rfind("read no-such-folder/no-such-file.jar: ", 0), 0u)
        << result.error().text;
}

}  // namespace
}  // namespace morvane::platform::hashing
