// The run-wide progress of downloads on the console's status line.

#include "platform/download/download_progress.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/console.hpp"
#include "platform/download/download.hpp"

namespace morvane::platform::download {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

std::string human_size(std::uint64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// The progress of the process's transfers as a whole, drawn on the status line: files received
// of those begun, bytes, and the rate since the first began.
class RunProgress {
  public:
    static RunProgress& instance() {
        static RunProgress progress;
        return progress;
    }

    void reset() {
        std::lock_guard lock(mutex_);
        counts_ = Counts{};
    }

    // A file's body begins to arrive; `total` is its whole length when known.
    void begin_file(std::optional<std::uint64_t> total) {
        std::lock_guard lock(mutex_);
        Counts& c = counts_;
        if (c.known == 0) {
            c.started = Clock::now();
            c.drawn = c.started - kRedrawInterval;
        }
        ++c.known;
        ++c.active;
        c.total += total.value_or(0);
        c.totals_known = c.totals_known && total.has_value();
    }

    void received(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        Counts& c = counts_;
        c.bytes += bytes;
        const auto now = Clock::now();
        if (now - c.drawn >= kRedrawInterval && console::status_enabled()) {
            c.drawn = now;
            const double seconds = std::chrono::duration<double>(now - c.started).count();
            const double rate = seconds > 0 ? static_cast<double>(c.bytes) / seconds : 0;
            console::status(progress_line(
                std::to_string(c.done) + "/" + std::to_string(c.known) + " files", c.bytes,
                c.totals_known ? std::optional<std::uint64_t>(c.total) : std::nullopt, rate));
        }
    }

    // A file's transfer has ended, received whole or not. The line goes when none is left.
    void end_file(bool received_whole) {
        std::lock_guard lock(mutex_);
        Counts& c = counts_;
        --c.active;
        c.done += received_whole ? 1 : 0;
        if (c.active == 0) {
            console::clear_status();
        }
    }

  private:
    struct Counts {
        unsigned known = 0;
        unsigned done = 0;
        unsigned active = 0;
        std::uint64_t bytes = 0;
        std::uint64_t total = 0;
        bool totals_known = true;
        Clock::time_point started{};
        Clock::time_point drawn{};
    };
    std::mutex mutex_;
    Counts counts_;
};

}  // namespace

ProgressShare::~ProgressShare() {
    if (begun_) {
        RunProgress::instance().end_file(whole_);
    }
}

void ProgressShare::begin(std::optional<std::uint64_t> total) {
    if (!begun_) {
        begun_ = true;
        RunProgress::instance().begin_file(total);
    }
}

void ProgressShare::received(std::uint64_t bytes) {
    RunProgress::instance().received(bytes);
}

void reset_progress() {
    RunProgress::instance().reset();
}

std::string progress_line(std::string_view name, std::uint64_t received,
                          std::optional<std::uint64_t> total, double bytes_per_second) {
    std::string text = std::string(name) + "  " + human_size(received);
    if (total) {
        text += "/" + human_size(*total);
    }
    const auto rate = bytes_per_second > 0 ? static_cast<std::uint64_t>(bytes_per_second) : 0;
    text += "  " + human_size(rate) + "/s";
    return text;
}

}  // namespace morvane::platform::download
