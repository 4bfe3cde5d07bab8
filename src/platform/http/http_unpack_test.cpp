/*
 * Checks the body unpacker from outside, through its factory, write() and finish(). Each round
 * trip packs a text with the test compressor, feeds it through unpack() in pieces of a chosen size
 * and compares what a KeepingSink gathered. Errors come back as plain text, so a test can compare
 * the exact words whether a piece or the end of the body caused them. The rest covers encodings
 * that need no unpacker or are refused, broken streams, and a sink that stops a huge body.
 */
#include "platform/http/http_unpack.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compress.hpp"

namespace morvane::platform::http {
namespace {

// Keeps what it is given, up to a limit past which it refuses, as the client's body limit does.
class KeepingSink : public BodySink {
  public:
    explicit KeepingSink(size_t limit = std::string::npos) : limit_(limit) {}
    std::optional<Error> begin(const Response&) override { return std::nullopt; }
    std::optional<Error> write(std::string_view bytes) override {
        // Noted before the limit check, so a refused piece counts too.
        largest_piece = std::max(largest_piece, bytes.size());
        // Subtracting cannot wrap, because a refused piece is never appended and body stays within
        // limit_. Adding the sizes instead could overflow when the limit is npos.
        if (bytes.size() > limit_ - body.size()) {
            return make_error("answer larger than " + std::to_string(limit_) + " bytes");
        }
        body.append(bytes);
        return std::nullopt;
    }

    std::string body;
    size_t largest_piece = 0;

  private:
    size_t limit_;
};

// Feeds a packed body in pieces of `step` bytes; the error of write() or finish(), or "".
std::string unpack(Unpacker& unpacker, const std::string& packed, size_t step, BodySink& sink) {
    // The last piece may be shorter, as substr stops at the end. An empty body skips the loop and
    // goes straight to finish().
    for (size_t at = 0; at < packed.size(); at += step) {
        if (auto error = unpacker.write(std::string_view(packed).substr(at, step), sink)) {
            return error->text;
        }
    }
    const auto error = unpacker.finish();
    return error ? error->text : "";
}

TEST(Unpacker, UnpacksGzipAndDeflateWrappedOrBareInPiecesOfAnySize) {
    std::string text;
    // The numbers jump about (0, 7919, 5831, ...), and the text runs well past 64 KiB, so it has
    // to reach the sink in several pieces.
    for (int i = 0; i < 20000; ++i) {
        text += "line " + std::to_string(i * 7919 % 10007) + "\n";
    }
    struct Case {
        const char* encoding;
        // As zlib counts them: 15 gives the zlib wrapper, 16 more gives gzip, and a negative value
        // gives bare deflate.
        int window_bits;
    };
    const std::vector<Case> cases = {
        {"gzip", 15 + 16}, {" GZIP ", 15 + 16}, {"x-gzip", 15 + 16},
        {"deflate", 15},   {"Deflate", -15},
    };
    for (const Case& c : cases) {
        // Single bytes split even the stream's header across writes, while 1 MiB hands over the
        // whole packed body at once.
        for (const size_t step : {size_t{1}, size_t{1000}, size_t{1} << 20}) {
            SCOPED_TRACE(std::string(c.encoding) + " " + std::to_string(c.window_bits) + " by " +
                         std::to_string(step));
            auto made = Unpacker::for_encoding(c.encoding);
            ASSERT_TRUE(made.has_value()) << made.error().text;
            ASSERT_NE(*made, nullptr);
            KeepingSink sink;
            // Bytes after the end of the packed stream are ignored.
            EXPECT_EQ(
                unpack(**made, morvane_test::compress(text, c.window_bits) + "tail", step, sink),
                "");
            EXPECT_EQ(sink.body, text);
        }
    }
}

// Codings applied one over another (listed in one header or in several joined) are unpacked
// last first.
TEST(Unpacker, UnpacksCodingsAppliedOneOverAnother) {
    const std::string text(100000, 'z');
    auto made = Unpacker::for_encoding("deflate, identity,gzip");
    ASSERT_TRUE(made.has_value()) << made.error().text;
    ASSERT_NE(*made, nullptr);
    KeepingSink sink;
    // The inner call applies deflate and the outer one gzip, matching the order in the header;
    // identity adds no layer.
    EXPECT_EQ(unpack(**made, morvane_test::compress(morvane_test::compress(text, 15), 15 + 16), 100,
                     sink),
              "");
    EXPECT_EQ(sink.body, text);
}

TEST(Unpacker, NoneForIdentityAndAnErrorForOtherEncodings) {
    // No unpacker is a success holding nullptr, not an error, so both are checked.
    for (const char* none : {"", "identity", " Identity"}) {
        auto made = Unpacker::for_encoding(none);
        ASSERT_TRUE(made.has_value()) << none;
        EXPECT_EQ(*made, nullptr) << none;
    }
    for (const char* unknown : {"br", "gzip, br", "compress"}) {
        auto made = Unpacker::for_encoding(unknown);
        ASSERT_FALSE(made.has_value()) << unknown;
        EXPECT_EQ(made.error().text, std::string("Unrecognized content encoding type: ") +
                                         (std::string(unknown) == "gzip, br" ? "br" : unknown));
    }
    auto six = Unpacker::for_encoding("gzip,gzip,gzip,gzip,gzip,gzip");
    ASSERT_FALSE(six.has_value());
    EXPECT_EQ(six.error().text, "Reject response due to more than 5 content encodings");
}

TEST(Unpacker, RefusesBytesThatDoNotUnpackAndAStreamCutShort) {
    const std::string packed =
        morvane_test::compress(std::string(5000, 'a') + std::string(5000, 'b'), 15 + 16);
    struct Case {
        const char* encoding;
        std::string packed;
        std::string error;
    };
    // The four 0xff bytes are no zlib header, so they are read as bare deflate, where the low bits
    // of the first byte name the reserved block type 3. Cutting 9 bytes removes gzip's 8-byte
    // trailer and the last byte of the deflate data, which only finish() can notice.
    const std::vector<Case> cases = {
        {"gzip", "not packed at all",
         "Error while processing content unencoding: incorrect header check"},
        {"deflate", std::string("\xff\xff\xff\xff", 4),
         "Error while processing content unencoding: invalid block type"},
        {"gzip", packed.substr(0, packed.size() - 9),
         "Error while processing content unencoding: the packed body ends too soon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto made = Unpacker::for_encoding(c.encoding);
        ASSERT_TRUE(made.has_value());
        ASSERT_NE(*made, nullptr);
        KeepingSink sink;
        EXPECT_EQ(unpack(**made, c.packed, 7, sink), c.error);
    }
    // A body that never began is no packed stream cut short (a HEAD answer, a 304).
    auto made = Unpacker::for_encoding("gzip");
    ASSERT_TRUE(made.has_value()) << made.error().text;
    ASSERT_NE(*made, nullptr);
    EXPECT_FALSE((*made)->finish().has_value());
}

// A small body that unpacks to far more than the limit is stopped one piece past it, never
// unpacked whole.
TEST(Unpacker, StopsABombAtTheSinksLimit) {
    const size_t unpacked = size_t{80} << 20;
    const std::string bomb = morvane_test::compress(std::string(unpacked, '\0'), 15 + 16);
    ASSERT_LT(bomb.size(), size_t{100} << 10);
    auto made = Unpacker::for_encoding("gzip");
    ASSERT_TRUE(made.has_value());
    const size_t limit = size_t{64} << 20;
    KeepingSink sink(limit);
    // 64 MiB is 1024 pieces of 64 KiB, which fill the sink exactly; the next piece is refused, so
    // the body kept equals the limit.
    EXPECT_EQ(unpack(**made, bomb, bomb.size(), sink), "answer larger than 67108864 bytes");
    EXPECT_EQ(sink.body.size(), limit);
    EXPECT_LE(sink.largest_piece, size_t{64} << 10);
}

}  // namespace
}  // namespace morvane::platform::http
