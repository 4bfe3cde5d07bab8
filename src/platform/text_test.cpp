/*
 * Checks parse_decimal against a table of texts, limits and expected results: a value comes back
 * only when the entire text is ASCII digits and the number does not exceed the limit, otherwise
 * nullopt.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvane::platform::text {
namespace {

using namespace std::string_literals;

TEST(ParseDecimal, ReadsWholeTextsOfDigitsUpToTheLimit) {
    // The largest 64-bit value: one more, 18446744073709551616, is 2^64 and would wrap to 0, so
    // the table holds both sides of that edge.
    constexpr std::uint64_t kMost = 18446744073709551615ULL;
    struct Case {
        std::string text;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    };
    // The "1\0" entry needs its s suffix: built from a plain literal, the string would end at the
    // NUL and be the valid text 1.
    const std::vector<Case> cases = {
        {"0", kMost, 0},
        {"7", kMost, 7},
        {"1234567890", kMost, 1234567890},
        {"007", kMost, 7},
        {"000", kMost, 0},
        {"18446744073709551615", kMost, kMost},
        {"18446744073709551616", kMost, std::nullopt},
        {"99999999999999999999999999", kMost, std::nullopt},
        {"255", 255, 255},
        {"256", 255, std::nullopt},
        {"0", 0, 0},
        {"1", 0, std::nullopt},
        {"9223372036854775807", 9223372036854775807ULL, 9223372036854775807ULL},
        {"9223372036854775808", 9223372036854775807ULL, std::nullopt},
        {"", kMost, std::nullopt},
        {"+1", kMost, std::nullopt},
        {"-1", kMost, std::nullopt},
        {"-0", kMost, std::nullopt},
        {" 1", kMost, std::nullopt},
        {"1 ", kMost, std::nullopt},
        {"\t1", kMost, std::nullopt},
        {"1.5", kMost, std::nullopt},
        {"1e3", kMost, std::nullopt},
        {"0x10", kMost, std::nullopt},
        {"12abc", kMost, std::nullopt},
        {"abc", kMost, std::nullopt},
        {"1\0"s, kMost, std::nullopt},
        {"\xD9\xA1", kMost, std::nullopt},  // ARABIC-INDIC DIGIT ONE
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " max " + std::to_string(c.max));
        EXPECT_EQ(parse_decimal(c.text, c.max), c.value);
    }
    EXPECT_EQ(parse_decimal("18446744073709551615"), kMost);  // the default limit is the type's
    // A default view has a null data pointer, which the empty string in the table does not give.
    EXPECT_EQ(parse_decimal(std::string_view()), std::nullopt);
}

}  // namespace
}  // namespace morvane::platform::text
