/*
 * Checks that control characters are replaced before text reaches the terminal. One test runs
 * printable over a table of inputs, the other captures both streams and compares what line and
 * stamped_line write.
 */
#include "platform/console.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace morvane::platform::console {
namespace {

TEST(Printable, ReplacesControlsAndKeepsEverythingElse) {
    struct Case {
        std::string text;
        std::string shown;
    };
    // The NUL case passes its length, 3 + 1 + 4 = 8, because a bare literal would end at the NUL.
    // The C1 literal is split because the hex escape would also take the digits 31.
    const Case cases[] = {
        {"", ""},
        {"Sodium 0.6.0 [fabric] ~!@#$%^&*()", "Sodium 0.6.0 [fabric] ~!@#$%^&*()"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a\x1b[2Jb", "a?[2Jb"},
        {"tab\there\r\nnext", "tab?here??next"},
        {std::string("nul\0byte", 8), "nul?byte"},
        {"\x01\x1f\x20\x7e\x7f", "?? ~?"},
        // C1 controls in UTF-8 (U+0080..U+009F); U+00A0 and U+00BF are ordinary text.
        {"\xc2\x80\xc2\x9b"
         "31m\xc2\x9f\xc2\xa0\xc2\xbf",
         "??31m?\xc2\xa0\xc2\xbf"},
        // Invalid UTF-8 that is no C1 pair stays; a lone C2 at the end too.
        {"\x80\x9b\xff\xc3\x28\xc2", "\x80\x9b\xff\xc3\x28\xc2"},
        {"\xc2\xc2\x85", "\xc2?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(printable(c.text), c.shown);
    }
}

TEST(Console, LinesAndStampedLinesArePrintable) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    line("name\x1b]0;title\x07 1");
    stamped_line(
        "warning: x\ny: \xc2\x9b"
        "2J");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "name?]0;title? 1\n");
    // The time varies, so a pattern covers it; regex_match must span the whole capture, so stray
    // output fails too.
    EXPECT_TRUE(std::regex_match(
        err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} warning: x\?y: \?2J\n)")))
        << err;
}

}  // namespace
}  // namespace morvane::platform::console
