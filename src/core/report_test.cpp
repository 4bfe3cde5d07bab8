#include "core/report.hpp"

#include <gtest/gtest.h>

namespace morvane {
namespace {

TEST(WarningText, NamesTheObjectOnceAndKeepsTheReason) {
    struct Case {
        const char* object;
        const char* failure;
        const char* text;
    };
    const Case cases[] = {
        {"lists/a.json", "read lists/a.json: Permission denied",
         "warning: lists/a.json: Permission denied"},
        {"https://h/x", "GET https://h/x: Could not resolve host: h",
         "warning: https://h/x: Could not resolve host: h"},
        {"a.json", "not a JSON document: syntax error",
         "warning: a.json: not a JSON document: "
         "syntax error"},
        // A failure at another address (after a redirect) keeps its own.
        {"https://h/x", "GET https://other/y: server returned 500 Internal Server Error",
         "warning: https://h/x: GET https://other/y: server returned 500 Internal Server Error"},
        {"a", "read ab: x", "warning: a: read ab: x"},
        {"d65", "not installed", "warning: d65: not installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        EXPECT_EQ(warning_text(c.object, c.failure), c.text);
    }
}

}  // namespace
}  // namespace morvane
