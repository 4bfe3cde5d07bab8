// Inside the download client: each file's share of the run-wide progress line (see
// download.hpp). Not for use outside the download client.
#pragma once

#include <cstdint>
#include <optional>

namespace morvane::platform::download {

// Counts one file's transfer in the run's progress once, however many GETs it takes: begun when
// its body starts to arrive, ended (received whole or not) when the object goes.
class ProgressShare {
  public:
    ProgressShare() = default;
    ~ProgressShare();
    ProgressShare(const ProgressShare&) = delete;
    ProgressShare& operator=(const ProgressShare&) = delete;

    // A body begins to arrive; `total` is the file's whole length when known.
    void begin(std::optional<std::uint64_t> total);
    void received(std::uint64_t bytes);
    // The file was received whole.
    void whole() { whole_ = true; }

  private:
    bool begun_ = false;
    bool whole_ = false;
};

}  // namespace morvane::platform::download
