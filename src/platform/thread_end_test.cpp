// Objects of a thread are destroyed when it ends, intact, the later ones first.

#include "platform/thread_end.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvane::platform {
namespace {

std::mutex seen_mutex;
std::vector<std::string> seen;

struct Named {
    explicit Named(std::string text) : name(std::move(text)) {}
    ~Named() {
        std::lock_guard lock(seen_mutex);
        seen.push_back(name);
    }
    std::string name;  // long enough to live on the heap
};

struct First;
struct Second;

TEST(ThreadObject, OnePerThreadDestroyedIntactWhenTheThreadEnds) {
    seen.clear();
    const std::string suffix = " of a thread, long enough to be allocated";
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i, &suffix] {
            const std::string id = std::to_string(i);
            Named& first = thread_object<Named, First>("first " + id + suffix);
            Named& again = thread_object<Named, First>("again");
            EXPECT_EQ(&again, &first);
            thread_object<Named, Second>("second " + id + suffix);
            // Memory that a freed object's storage could be given to.
            std::vector<std::string> churn(64, std::string(100, 'x'));
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i) {
        expected.push_back("second " + std::to_string(i) + suffix);
        expected.push_back("first " + std::to_string(i) + suffix);
    }
    std::lock_guard lock(seen_mutex);
    ASSERT_EQ(seen.size(), expected.size()) << testing::PrintToString(seen);
    // Threads end in any order; each destroys its second object before its first.
    for (int i = 0; i < 8; ++i) {
        const auto second = std::find(seen.begin(), seen.end(), expected[2 * i]);
        const auto first = std::find(seen.begin(), seen.end(), expected[2 * i + 1]);
        ASSERT_NE(second, seen.end()) << expected[2 * i];
        ASSERT_NE(first, seen.end()) << expected[2 * i + 1];
        EXPECT_LT(second, first);
    }
}

}  // namespace
}  // namespace morvane::platform
