/*
 * Checks the four text functions of the HTTP helpers against tables of inputs and expected
 * results: status codes to phrases, dates to time points, and seconds and rate-limit bodies to
 * waits. Each test walks its own table and puts the current row in the failure trace, so a failing
 * check tells which input broke. Dates are compared as whole seconds since 1970, through one small
 * helper. The tests share no state and can run in any order.
 */
#include "platform/http/http_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::platform::http {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(ReasonPhrase, GivesStandardPhrasesAndEmptyForUnknownCodes) {
    // The empty rows aim at near misses: 306 and 509 sit in gaps between listed codes, while -404
    // and 100000404 would find "Not Found" if the sign or the leading digits were dropped.
    const std::vector<std::pair<long, std::string>> cases = {
        {100, "Continue"},
        {103, "Early Hints"},
        {200, "OK"},
        {203, "Non-Authoritative Information"},
        {226, "IM Used"},
        {304, "Not Modified"},
        {308, "Permanent Redirect"},
        {404, "Not Found"},
        {413, "Request Entity Too Large"},
        {414, "Request URI Too Long"},
        {416, "Requested Range Not Satisfiable"},
        {418, "I'm a teapot"},
        {429, "Too Many Requests"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
        {511, "Network Authentication Required"},
        {0, ""},
        {-404, ""},
        {199, ""},
        {299, ""},
        {306, ""},
        {420, ""},
        {509, ""},
        {600, ""},
        {100000404, ""},
    };
    for (const auto& [code, text] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(reason_phrase(code), text);
    }
}

// The cast cuts towards zero, so a fraction of a second would vanish here unnoticed; a caller that
// cares has to check for one itself.
long long epoch_seconds(system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TEST(ParseHttpDate, ReadsTheThreeFormsAndTheLooserOnes) {
    // Rows that share 784111777 are one instant written differently: 09:49:37 at +0100 is 08:49:37
    // GMT, and a date without a zone counts as GMT.
    const std::vector<std::pair<std::string, long long>> cases = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},  // RFC 850
        {"Sun Nov  6 08:49:37 1994", 784111777},        // asctime
        {"Sun, 6 nov 1994 08:49:37 gmt", 784111777},
        {"Sun, 06 Nov 1994 09:49:37 +0100", 784111777},
        {"06 Nov 1994 08:49:37", 784111777},
        {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},  // day name not checked against the date
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Mon, 01 Jan 1900 00:00:00 GMT", -2208988800},
        {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
        {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},  // a leap second is the next one
    };
    for (const auto& [text, seconds] : cases) {
        SCOPED_TRACE(text);
        const auto got = parse_http_date(text);
        // Stops the test on an empty result, because the next lines dereference it.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(epoch_seconds(*got), seconds);
        // The clock may tick finer than a second, and epoch_seconds would hide a stray fraction.
        EXPECT_EQ(got->time_since_epoch() % std::chrono::seconds{1}, system_clock::duration{0});
    }
}

TEST(ParseHttpDate, RejectsWhatIsNoDate) {
    // Most rows spoil one part of a good date. Second 61 fails although 60 is accepted above. The
    // s suffix on the last row keeps the trailing NUL in the string; without it the row would be a
    // valid date.
    const std::vector<std::string> cases = {
        "",
        "soon",
        "120",
        "Sun, 06 Nox 1994 08:49:37 GMT",
        "Sun, 06 Nov 08:49:37 GMT",
        "Sun, 32 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:00 GMT",
        "Sun, 06 Nov 1994 08:49:61 GMT",
        "Fri, 31 Dec 1582 23:59:59 GMT",
        "Sun, 06 Nov 1994 08:49:37 GMT\0"s,
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_http_date(text).has_value());
    }
}

TEST(ParseHttpDate, FarYearsAreExactWithinTheClocksRangeAndRejectedBeyond) {
    // The range of the clock's duration, in whole seconds (1677-09-21 00:12:44 to 2262-04-11
    // 23:47:16 for nanoseconds); dates outside it must be rejected, never wrapped.
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // Taken from the clock itself, so the table holds for other tick lengths too. Both limits are
    // cut towards zero, so a whole second between them always fits.
    const long long earliest = duration_cast<seconds>(system_clock::duration::min()).count();
    const long long latest = duration_cast<seconds>(system_clock::duration::max()).count();
    const std::vector<std::pair<std::string, long long>> cases = {
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        {"Sat, 01 Jan 1583 00:00:00 GMT", -12212553600},
        {"Sat, 01 Jan 1678 00:00:00 GMT", -9214560000},
        {"Fri, 11 Apr 2262 00:00:00 GMT", 9223286400},
        {"Fri, 11 Apr 2262 23:47:16 GMT", 9223372036},
        {"Fri, 11 Apr 2262 23:47:17 GMT", 9223372037},
        {"Tue, 21 Sep 1677 00:12:44 GMT", -9223372036},
        {"Tue, 21 Sep 1677 00:12:43 GMT", -9223372037},
    };
    for (const auto& [text, epoch] : cases) {
        SCOPED_TRACE(text);
        // With nanosecond ticks the latest second is 9223372036, so 23:47:16 is expected back and
        // 23:47:17 is expected to be rejected; a clock with microsecond ticks must return both.
        const std::optional<long long> expected =
            epoch >= earliest && epoch <= latest ? std::optional<long long>(epoch) : std::nullopt;
        const auto got = parse_http_date(text);
        // Comparing optionals covers both outcomes in one check: the exact second, or no value at
        // all.
        EXPECT_EQ(got ? std::optional<long long>(epoch_seconds(*got)) : std::nullopt, expected);
    }
}

TEST(ParseSeconds, AcceptsOnlyWholeNonNegativeNumbers) {
    // 9223372036854775807 is the largest long long, and one more must fail rather than wrap. The
    // NUL in the last row is neither a digit nor white space, so trimming leaves it and the number
    // is refused.
    const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
        {"0", 0},
        {" 12 ", 12},
        {"60", 60},
        {"\t007\r\n", 7},
        {"9223372036854775807", 9223372036854775807LL},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"abc", std::nullopt},
        {"12abc", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
        {"12\0"s, std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_seconds(text), expected);
    }
}

TEST(WaitFromRateLimitBody, FindsTheRequestedWait) {
    // In "0/300 remaining, back in 200 ms" no number is followed by a full unit word, so 16 wins.
    // In "0.5 seconds or 2 seconds" the 0 is dropped for the point after it and the 5 for the
    // point before it, leaving 2. For seconds the limit is 9223372036854775807 / 1000 =
    // 9223372036854775, so a count ending in 776 is skipped.
    const std::vector<std::pair<std::string, std::optional<milliseconds>>> cases = {
        {R"({"error":"ratelimit_error","description":"You are being rate-limited. Please wait )"
         R"(141 milliseconds. 0/300 remaining."})",
         milliseconds{141}},
        {R"({"error":"ratelimit_error","description":"rate limit exceeded; retry after 16 )"
         R"(milliseconds"})",
         milliseconds{16}},
        {"0/300 remaining, back in 200 ms; retry after 16 milliseconds", milliseconds{16}},
        {"Please wait 1 millisecond", milliseconds{1}},
        {"wait 0 milliseconds", milliseconds{0}},
        {"Wait 3 seconds", milliseconds{3000}},
        {"please WAIT  2\tsecond.", milliseconds{2000}},
        {"wait 12milliseconds", milliseconds{12}},
        {"wait a bit, then wait 5 seconds", milliseconds{5000}},
        {"wait wait 7 milliseconds", milliseconds{7}},
        {"wait 5 minutes; wait 6 seconds", milliseconds{6000}},
        {"wait 9223372036854775807 milliseconds", milliseconds{9223372036854775807LL}},
        {"wait 9223372036854775808 milliseconds", std::nullopt},
        {"wait 9223372036854776 seconds", std::nullopt},
        {"wait 9223372036854775 seconds", milliseconds{9223372036854775000LL}},
        {"wait 99999999999999999999999999 milliseconds; wait 4 seconds", milliseconds{4000}},
        {"", std::nullopt},
        {"wait", std::nullopt},
        {"wait ", std::nullopt},
        {"wait 141", std::nullopt},
        {"wait141 milliseconds", std::nullopt},
        {"await 141 milliseconds", milliseconds{141}},
        {"141 milliseconds", milliseconds{141}},
        {"wait -141 milliseconds", std::nullopt},
        {"wait +141 milliseconds", std::nullopt},
        {"wait 0.5 seconds or 2 seconds", milliseconds{2000}},
        {"wait 1.5 seconds", std::nullopt},
        {"wait 5 secondary", std::nullopt},
        {"wait 5 minutes", std::nullopt},
        {"rate limited", std::nullopt},
    };
    for (const auto& [body, expected] : cases) {
        SCOPED_TRACE(body);
        // A wait of zero and no wait are different results: "wait 0 milliseconds" must hold a
        // value.
        EXPECT_EQ(wait_from_rate_limit_body(body), expected);
    }
}

}  // namespace
}  // namespace morvane::platform::http
