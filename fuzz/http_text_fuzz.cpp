// Fuzzes the small HTTP texts (platform/http_text.hpp) and rate_limit_wait (platform/retry.hpp).
//
// The whole input goes to parse_http_date, parse_seconds and wait_from_rate_limit_body. For
// rate_limit_wait the input is split at its first three line feeds into the values of
// Retry-After, x-ratelimit-reset and x-ratelimit-remaining (an empty line leaves the header out)
// and the body (the rest). Checks that:
//  - a parsed date, written again as an IMF-fixdate with its true day name, parses to the same
//    time point;
//  - parse_seconds agrees with std::from_chars on the text stripped of space, tab, CR and LF;
//  - a wait from a body is never negative, and "Please wait N milliseconds." gives N;
//  - rate_limit_wait takes Retry-After when it is a number of seconds (capped at 3600 s), and is
//    never negative;
//  - a status code with a reason phrase lies in 100..599 (status from the first two bytes).
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"
#include "platform/http/http_text.hpp"
#include "platform/http/retry.hpp"

namespace {

namespace http = morvane::platform::http;
using std::chrono::milliseconds;

std::string imf_fixdate(std::chrono::system_clock::time_point point) {
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // In whole seconds first: a day's start before the clock's earliest time overflows its
    // nanoseconds.
    const auto whole = std::chrono::floor<std::chrono::seconds>(point);
    const auto days = std::chrono::floor<std::chrono::days>(whole);
    const std::chrono::year_month_day date{days};
    const std::chrono::hh_mm_ss time{whole - days};
    char out[64];
    std::snprintf(out, sizeof out, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  kDays[std::chrono::weekday{days}.c_encoding()], static_cast<unsigned>(date.day()),
                  kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return out;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::optional<long long> seconds_by_from_chars(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;  // from_chars would take a leading "-"
    }
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

void check_rate_limit_wait(std::string_view text) {
    http::Response answer;
    answer.status = 429;
    static constexpr std::array<const char*, 3> kNames = {"Retry-After", "x-ratelimit-reset",
                                                          "x-ratelimit-remaining"};
    for (const char* name : kNames) {
        const std::size_t end = text.find('\n');
        const std::string_view value = text.substr(0, end);
        if (!value.empty()) {
            answer.headers.push_back({name, std::string(value)});
        }
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    answer.body = std::string(text);
    const std::optional<milliseconds> wait = morvane::platform::rate_limit_wait(answer);
    if (wait && wait->count() < 0) {
        __builtin_trap();
    }
    if (const auto retry_after = answer.header("Retry-After")) {
        if (const auto seconds = http::parse_seconds(*retry_after)) {
            if (wait != milliseconds(std::min<long long>(*seconds, 3600) * 1000)) {
                __builtin_trap();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto date = http::parse_http_date(text)) {
        if (http::parse_http_date(imf_fixdate(*date)) != date) {
            __builtin_trap();
        }
    }

    const std::optional<long long> seconds = http::parse_seconds(text);
    if (seconds != seconds_by_from_chars(text)) {
        __builtin_trap();
    }

    if (const auto wait = http::wait_from_rate_limit_body(text); wait && wait->count() < 0) {
        __builtin_trap();
    }
    if (seconds && *seconds <= 1000000000) {
        const std::string body = "Please wait " + std::to_string(*seconds) + " milliseconds.";
        if (http::wait_from_rate_limit_body(body) != milliseconds(*seconds)) {
            __builtin_trap();
        }
    }

    check_rate_limit_wait(text);

    if (size >= 2) {
        const long status = (data[0] << 8 | data[1]) % 1000;
        if (!http::reason_phrase(status).empty() && (status < 100 || status > 599)) {
            __builtin_trap();
        }
    }
    return 0;
}
