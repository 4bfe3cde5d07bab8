#include "platform/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvane::platform {
namespace {

TEST(ResultVoid, DefaultIsSuccess) {
    const Result<void> done;
    EXPECT_TRUE(done.has_value());
    EXPECT_TRUE(static_cast<bool>(done));
    const Result<void> returned = [] { return Result<void>{}; }();
    EXPECT_TRUE(returned.has_value());
}

TEST(ResultVoid, KeepsItsError) {
    const Result<void> failed = make_error("write a.jar: no space", ErrorKind::no_space);
    EXPECT_FALSE(failed.has_value());
    EXPECT_FALSE(static_cast<bool>(failed));
    EXPECT_EQ(failed.error().text, "write a.jar: no space");
    EXPECT_EQ(failed.error().kind, ErrorKind::no_space);
}

TEST(ResultVoid, AndThenGoesOnAfterSuccess) {
    int steps = 0;
    Result<void> chained = Result<void>{}.and_then([&]() -> Result<void> {
        ++steps;
        return {};
    });
    EXPECT_TRUE(chained.has_value());
    EXPECT_EQ(steps, 1);

    Result<std::string> named =
        Result<void>{}.and_then([]() -> Result<std::string> { return std::string("a.jar"); });
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(*named, "a.jar");

    Result<void> second_failed = Result<void>{}.and_then(
        []() -> Result<void> { return make_error("rename", ErrorKind::transient); });
    ASSERT_FALSE(second_failed.has_value());
    EXPECT_EQ(second_failed.error().text, "rename");
    EXPECT_EQ(second_failed.error().kind, ErrorKind::transient);
}

TEST(ResultVoid, AndThenStopsAtTheFirstError) {
    int steps = 0;
    Result<void> chained = Result<void>(make_error("create", ErrorKind::no_space))
                               .and_then([&]() -> Result<void> {
                                   ++steps;
                                   return {};
                               })
                               .and_then([&]() -> Result<void> {
                                   ++steps;
                                   return {};
                               });
    EXPECT_EQ(steps, 0);
    ASSERT_FALSE(chained.has_value());
    EXPECT_EQ(chained.error().text, "create");
    EXPECT_EQ(chained.error().kind, ErrorKind::no_space);

    Result<std::string> named =
        Result<void>(make_error("truncate")).and_then([&]() -> Result<std::string> {
            ++steps;
            return std::string("a.jar");
        });
    EXPECT_EQ(steps, 0);
    ASSERT_FALSE(named.has_value());
    EXPECT_EQ(named.error().text, "truncate");

    // A step that fails midway ends the chain there.
    Result<void> midway = Result<void>{}
                              .and_then([&]() -> Result<void> {
                                  ++steps;
                                  return make_error("flush");
                              })
                              .and_then([&]() -> Result<void> {
                                  ++steps;
                                  return {};
                              });
    EXPECT_EQ(steps, 1);
    ASSERT_FALSE(midway.has_value());
    EXPECT_EQ(midway.error().text, "flush");
}

}  // namespace
}  // namespace morvane::platform
