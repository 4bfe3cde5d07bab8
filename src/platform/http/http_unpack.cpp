#include "platform/http/http_unpack.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "platform/text.hpp"

namespace morvane::platform::http {
namespace {

constexpr size_t kPieceSize = 64 * 1024;
constexpr size_t kMaxLayers = 5;  // as libcurl

constexpr int kGzipWindow = 15 + 16;  // gzip wrapper only
constexpr int kZlibWindow = 15;       // zlib wrapper ("deflate" as HTTP defines it)
constexpr int kRawWindow = -15;       // bare deflate, as some servers send "deflate"

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

Error unpack_error(const char* reason) {
    return make_error(std::string("Error while processing content unencoding: ") + reason);
}

}  // namespace

// One coding's unpacking.
struct Unpacker::Layer {
    z_stream z{};
    bool open = false;
    bool gzip = false;
    bool begun = false;   // a packed byte has come
    bool ended = false;   // the packed stream is complete; what follows is ignored
    bool chosen = false;  // for deflate: wrapped or bare is decided
    std::string start;    // for deflate: the first bytes, until they decide
    std::array<unsigned char, kPieceSize> out{};

    bool init(int window) {
        if (open) {
            inflateEnd(&z);
        }
        z = z_stream{};
        open = inflateInit2(&z, window) == Z_OK;
        return open;
    }
    std::optional<Error> write(std::string_view packed, BodySink& sink);
    std::optional<Error> inflate_piece(std::string_view packed, BodySink& sink);

    ~Layer() {
        if (open) {
            inflateEnd(&z);
        }
    }
};

// Hands what one layer unpacks to the next layer, and what the last one unpacks to the sink.
class Unpacker::Forward : public BodySink {
  public:
    Forward(Unpacker& unpacker, size_t next, BodySink& sink)
        : unpacker_(unpacker), next_(next), sink_(sink) {}
    std::optional<Error> begin(const Response&) override { return std::nullopt; }
    std::optional<Error> write(std::string_view bytes) override {
        return unpacker_.feed(next_, bytes, sink_);
    }

  private:
    Unpacker& unpacker_;
    size_t next_;
    BodySink& sink_;
};

Unpacker::Unpacker() = default;
Unpacker::~Unpacker() = default;

Result<std::unique_ptr<Unpacker>> Unpacker::for_encoding(std::string_view content_encoding) {
    std::unique_ptr<Unpacker> unpacker(new Unpacker());
    // Codings are listed in the order they were applied: the last is unpacked first.
    std::string_view rest = content_encoding;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view name = trimmed(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (name.empty() || text::equal_ignoring_case(name, "identity")) {
            continue;
        }
        const bool gzip =
            text::equal_ignoring_case(name, "gzip") || text::equal_ignoring_case(name, "x-gzip");
        if (!gzip && !text::equal_ignoring_case(name, "deflate")) {
            return make_error("Unrecognized content encoding type: " + std::string(name));
        }
        if (unpacker->layers_.size() == kMaxLayers) {
            return make_error("Reject response due to more than " + std::to_string(kMaxLayers) +
                              " content encodings");
        }
        auto layer = std::make_unique<Layer>();
        layer->gzip = gzip;
        if (!layer->init(gzip ? kGzipWindow : kZlibWindow)) {
            return unpack_error("out of memory");
        }
        unpacker->layers_.insert(unpacker->layers_.begin(), std::move(layer));
    }
    if (unpacker->layers_.empty()) {
        unpacker.reset();  // nothing to unpack
    }
    return unpacker;
}

std::optional<Error> Unpacker::write(std::string_view packed, BodySink& sink) {
    return feed(0, packed, sink);
}

std::optional<Error> Unpacker::feed(size_t index, std::string_view packed, BodySink& sink) {
    if (index == layers_.size()) {
        return sink.write(packed);
    }
    Forward next(*this, index + 1, sink);
    return layers_[index]->write(packed, next);
}

std::optional<Error> Unpacker::finish() const {
    for (const auto& layer : layers_) {
        if (layer->begun && !layer->ended) {
            return unpack_error("the packed body ends too soon");
        }
    }
    return std::nullopt;
}

std::optional<Error> Unpacker::Layer::write(std::string_view packed, BodySink& sink) {
    Layer& s = *this;
    if (s.ended || packed.empty()) {
        return std::nullopt;
    }
    s.begun = true;
    if (s.gzip || s.chosen) {
        return inflate_piece(packed, sink);
    }
    // "deflate" is meant with the zlib wrapper, but some servers send it bare. The first two
    // bytes tell: a zlib header names the deflate method (8) and a window of at most 32 KiB, and
    // read as one number is a multiple of 31.
    const size_t taken = std::min(packed.size(), 2 - s.start.size());
    s.start.append(packed.substr(0, taken));
    packed.remove_prefix(taken);
    if (s.start.size() < 2) {
        return std::nullopt;
    }
    const auto first = static_cast<unsigned char>(s.start[0]);
    const auto second = static_cast<unsigned char>(s.start[1]);
    const bool wrapped =
        (first & 0x0f) == 8 && (first >> 4) <= 7 && (first * 256 + second) % 31 == 0;
    s.chosen = true;
    if (!wrapped && !s.init(kRawWindow)) {
        return unpack_error("out of memory");
    }
    if (auto error = inflate_piece(s.start, sink)) {
        return error;
    }
    return inflate_piece(packed, sink);
}

std::optional<Error> Unpacker::Layer::inflate_piece(std::string_view packed, BodySink& sink) {
    Layer& s = *this;
    if (s.ended || packed.empty()) {
        return std::nullopt;
    }
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    s.z.avail_in = static_cast<uInt>(packed.size());
    for (;;) {
        s.z.next_out = s.out.data();
        s.z.avail_out = static_cast<uInt>(s.out.size());
        const int status = inflate(&s.z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            return unpack_error(s.z.msg != nullptr ? s.z.msg : "invalid compressed data");
        }
        const size_t made = s.out.size() - s.z.avail_out;
        if (made > 0) {
            const std::string_view piece(reinterpret_cast<const char*>(s.out.data()), made);
            if (auto error = sink.write(piece)) {
                return error;
            }
        }
        if (status == Z_STREAM_END) {
            s.ended = true;  // anything after the stream is ignored
            return std::nullopt;
        }
        if (s.z.avail_out != 0) {
            return std::nullopt;  // all input taken and all output given: wants more input
        }
    }
}

}  // namespace morvane::platform::http
