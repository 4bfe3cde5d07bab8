// Reading the body of a WinHTTP answer (see http_winhttp.hpp).
//
// WinHTTP has no rate-based time-out, so the stall rule (less than 1 KiB/s for the stall time) is
// measured here between reads, while the receive time-out, set to the stall time, ends a
// transfer on which nothing arrives at all.

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/http/http_exchange.hpp"
#include "platform/http/http_winhttp.hpp"
#include "platform/text.hpp"

namespace morvane::platform::http::winhttp {
namespace {

constexpr DWORD kReadSize = 64 * 1024;

// Below the stall rate for the stall time, measured over windows of one second.
class StallWatch {
  public:
    explicit StallWatch(long stall_seconds)
        : stall_(std::chrono::seconds(stall_seconds)), window_start_(Clock::now()) {}

    // Counts received bytes; true once the transfer counts as stalled.
    bool stalled_after(std::uint64_t bytes) {
        window_bytes_ += bytes;
        const auto now = Clock::now();
        const auto elapsed = now - window_start_;
        if (elapsed < std::chrono::seconds(1)) {
            return false;
        }
        const double seconds = std::chrono::duration<double>(elapsed).count();
        if (static_cast<double>(window_bytes_) / seconds < kStallBytesPerSecond) {
            if (!slow_) {
                slow_ = true;
                slow_since_ = window_start_;
            }
        } else {
            slow_ = false;
        }
        window_start_ = now;
        window_bytes_ = 0;
        return slow_ && now - slow_since_ >= stall_;
    }

  private:
    Clock::duration stall_;
    Clock::time_point window_start_;
    std::uint64_t window_bytes_ = 0;
    bool slow_ = false;  // below the rate since `slow_since_`
    Clock::time_point slow_since_;
};

}  // namespace

bool has_body(Method method, long status) {
    return method != Method::head && status >= 200 && status != 204 && status != 304;
}

Result<std::unique_ptr<Unpacker>> unpacker_for(const Response& head) {
    std::string codings;
    for (const auto& header : head.headers) {
        if (text::equal_ignoring_case(header.name, "Content-Encoding")) {
            codings += (codings.empty() ? "" : ",") + header.value;
        }
    }
    return Unpacker::for_encoding(codings);
}

std::optional<Error> read_body(HINTERNET handle, Watched& watched, BodySink& sink,
                               Unpacker* unpacker, std::optional<std::uint64_t> length,
                               long stall_s, const Fail& fail) {
    const bool check_length = length.has_value();
    const std::uint64_t expected = length.value_or(0);
    StallWatch watch(stall_s);
    std::string buffer(kReadSize, '\0');
    std::uint64_t received = 0;
    for (;;) {
        // Waits for the next bytes (none at the end of the body), then reads those that have
        // come: WinHttpReadData alone may wait until the whole buffer is filled (Wine's does), so
        // a trickling body would escape the stall watch until its end. At the end the read
        // finds nothing, and only then is the connection kept.
        DWORD available = 0;
        DWORD read = 0;
        auto got = watched.call([&] { return WinHttpQueryDataAvailable(handle, &available); });
        if (got && *got) {
            const DWORD size = available > 0 ? std::min(available, kReadSize) : kReadSize;
            got = watched.call([&] { return WinHttpReadData(handle, buffer.data(), size, &read); });
        }
        if (!got) {
            return make_error("cancelled");
        }
        if (!*got) {
            const DWORD code = GetLastError();
            const bool reset = code == ERROR_WINHTTP_CONNECTION_ERROR || code == WSAECONNRESET ||
                               code == WSAECONNABORTED;
            if (reset && check_length && received < expected) {
                break;  // reported below as libcurl words it
            }
            SetLastError(code);
            return fail(Stage::receive);
        }
        if (read == 0) {
            break;
        }
        received += read;
        const std::string_view piece(buffer.data(), read);
        if (auto error = unpacker ? unpacker->write(piece, sink) : sink.write(piece)) {
            return error;
        }
        if (watch.stalled_after(read)) {
            SetLastError(ERROR_WINHTTP_TIMEOUT);
            return fail(Stage::receive);
        }
    }
    if (check_length && received < expected) {
        return make_error("transfer closed with " + std::to_string(expected - received) +
                              " bytes remaining to read",
                          ErrorKind::transient);
    }
    return unpacker ? unpacker->finish() : std::nullopt;
}

}  // namespace morvane::platform::http::winhttp
