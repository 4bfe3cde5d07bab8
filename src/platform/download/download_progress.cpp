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

}  // namespace

Session::Session() : state_(std::make_unique<State>()) {}
Session::~Session() = default;

void RunProgress::begin_file(std::optional<std::uint64_t> total) {
    std::lock_guard lock(mutex_);
    if (known_ == 0) {
        started_ = Clock::now();
        drawn_ = started_ - kRedrawInterval;
    }
    ++known_;
    ++active_;
    total_ += total.value_or(0);
    totals_known_ = totals_known_ && total.has_value();
}

void RunProgress::received(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    bytes_ += bytes;
    const auto now = Clock::now();
    if (now - drawn_ < kRedrawInterval || !console::status_enabled()) {
        return;
    }
    drawn_ = now;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    const double rate = seconds > 0 ? static_cast<double>(bytes_) / seconds : 0;
    console::status(progress_line(std::to_string(done_) + "/" + std::to_string(known_) + " files",
                                  bytes_, totals_known_ ? std::optional(total_) : std::nullopt,
                                  rate));
}

void RunProgress::end_file(bool received_whole) {
    std::lock_guard lock(mutex_);
    --active_;
    done_ += received_whole ? 1 : 0;
    if (active_ == 0) {
        console::clear_status();
    }
}

ProgressShare::~ProgressShare() {
    if (begun_) {
        progress_.end_file(whole_);
    }
}

void ProgressShare::begin(std::optional<std::uint64_t> total) {
    if (!begun_) {
        begun_ = true;
        progress_.begin_file(total);
    }
}

void ProgressShare::received(std::uint64_t bytes) {
    progress_.received(bytes);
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
