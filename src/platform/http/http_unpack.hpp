// Unpacking of compressed HTTP bodies (Content-Encoding gzip and deflate) for a backend that
// cannot unpack them itself (WinHTTP). Portable; zlib does the work.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/result.hpp"

namespace morvane::platform::http {

// Unpacks one body piece by piece and hands the unpacked bytes to a sink, at most 64 KiB at a
// time, so that however far a body unpacks, no more than that is held: a sink that refuses more
// (the client's size limit) stops a packed bomb after one piece beyond its limit.
class Unpacker {
  public:
    // The unpacker for a Content-Encoding value (the values of several such headers joined with
    // commas): nullptr for none ("" or "identity"). gzip ("x-gzip" too) and deflate (with the
    // zlib wrapper, as HTTP means, or bare, as some servers send it) are understood, also applied
    // one over another (up to 5, as libcurl); any other coding is an error.
    static Result<std::unique_ptr<Unpacker>> for_encoding(std::string_view content_encoding);

    ~Unpacker();
    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;

    // Unpacks the next piece of the packed body into `sink`. An error of the sink, or
    // "Error while processing content unencoding: <reason>" for bytes that do not unpack.
    std::optional<Error> write(std::string_view packed, BodySink& sink);
    // After the last piece: an error when a body was begun but its packed stream did not end.
    std::optional<Error> finish() const;

  private:
    struct Layer;
    class Forward;
    Unpacker();
    // Gives bytes to layer `index`, or to the sink after the last.
    std::optional<Error> feed(size_t index, std::string_view packed, BodySink& sink);

    std::vector<std::unique_ptr<Layer>> layers_;  // in the order they unpack
};

}  // namespace morvane::platform::http
