// The Windows command line split into arguments as the C runtime splits it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/arguments.hpp"
#include "platform/win32.hpp"

namespace morvane::platform {
namespace {

TEST(CommandLine, SplitsAsTheCRuntimeDoes) {
    using Texts = std::vector<std::string>;
    const std::pair<const wchar_t*, Texts> cases[] = {
        {L"morvane.exe", {}},
        {L"\"C:\\Program Files\\morvane.exe\"   ", {}},
        {L"C:\\Tools\\morvane.exe --help -x\textra", {"--help", "-x", "extra"}},
        {L"morvane \"a b\" c\"d e\"f", {"a b", "cd ef"}},
        {L"morvane a\\\\b \\\"q\\\" \"x\\\\\"", {"a\\\\b", "\"q\"", "x\\"}},
        {L"morvane \"say \"\"hi\"\"\"", {"say \"hi\""}},
        {L"morvane \"\"", {""}},
        {L"morvane \u00e9t\u00e9", {"\xC3\xA9t\xC3\xA9"}},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(win32::narrow(line));
        EXPECT_EQ(win32::split_command_line(line), expected);
    }
}

// The test program's own arguments, as the C runtime gave them to main (in ASCII, they read the
// same in its code page).
TEST(CommandLine, ArgumentsComeFromTheProcess) {
    std::vector<std::string> runtime;
    for (int i = 1; i < __argc; ++i) {
        runtime.emplace_back(__argv[i]);
    }
    EXPECT_EQ(arguments(0, nullptr), runtime);
}

}  // namespace
}  // namespace morvane::platform
