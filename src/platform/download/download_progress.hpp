// Inside the download client: the run's progress line and each file's share of it, and what a
// download session holds (see download.hpp). Not for use outside the download client.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/download/download.hpp"

namespace morvane::platform::download {

// The progress of a session's transfers as a whole, drawn on the console's status line: files
// received of those begun, bytes, and the rate since the first began. Its transfers' sinks tell
// it on the engine's thread; the counts are kept, and drawn, under one lock all the same (a
// session may outlive one engine and serve the next).
class RunProgress {
  public:
    // A file's body begins to arrive; `total` is its whole length when known.
    void begin_file(std::optional<std::uint64_t> total);
    void received(std::uint64_t bytes);
    // A file's transfer has ended, received whole or not. The line goes when none is left.
    void end_file(bool received_whole);

  private:
    using Clock = std::chrono::steady_clock;

    std::mutex mutex_;
    unsigned known_ = 0;
    unsigned done_ = 0;
    unsigned active_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t total_ = 0;
    bool totals_known_ = true;
    Clock::time_point started_{};
    Clock::time_point drawn_{};
};

// Counts one file's transfer in the session's progress once, however many GETs it takes: begun
// when its body starts to arrive, ended (received whole or not) when the object goes.
class ProgressShare {
  public:
    explicit ProgressShare(RunProgress& progress) : progress_(progress) {}
    ~ProgressShare();
    ProgressShare(const ProgressShare&) = delete;
    ProgressShare& operator=(const ProgressShare&) = delete;

    // A body begins to arrive; `total` is the file's whole length when known.
    void begin(std::optional<std::uint64_t> total);
    void received(std::uint64_t bytes);
    // The file was received whole.
    void whole() { whole_ = true; }

  private:
    RunProgress& progress_;
    bool begun_ = false;
    bool whole_ = false;
};

struct Session::State {
    RunProgress progress;
    std::mutex mutex;
    std::set<std::filesystem::path> cleared;  // folders whose abandoned temporary files went
};

}  // namespace morvane::platform::download
