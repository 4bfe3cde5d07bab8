#include "platform/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <set>
#include <thread>

namespace morvane::platform {
namespace {

TEST(WorkPool, EveryJobRunsOnceAndGivesItsResult) {
    std::atomic<int> runs{0};
    std::vector<std::shared_ptr<Job<int>>> jobs;
    {
        WorkPool pool(3);
        for (int i = 0; i < 50; ++i) {
            jobs.push_back(pool.start<int>([i, &runs] {
                ++runs;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                return i * i;
            }));
        }
        for (int i = 49; i >= 0; --i) {
            EXPECT_EQ(*jobs[static_cast<size_t>(i)]->wait(), i * i);
        }
    }
    EXPECT_EQ(runs.load(), 50);
}

TEST(WorkPool, TakesLowerRanksFirstAndInOrderWithinARank) {
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<bool> release{false};
    {
        WorkPool pool(1);
        // Keeps the one worker busy while the others are queued.
        pool.submit([&] {
            while (!release.load()) {
                std::this_thread::yield();
            }
        });
        for (int i : {30, 10, 20, 11, 21}) {
            pool.submit(
                [&, i] {
                    std::lock_guard lock(mutex);
                    order.push_back(i);
                },
                static_cast<std::uint64_t>(i / 10));
        }
        auto last = pool.start<int>([] { return 0; }, 9);
        release = true;
        last->wait();
    }
    EXPECT_EQ(order, (std::vector<int>{10, 11, 20, 21, 30}));
}

TEST(WorkPool, StoppingDropsTasksNotStartedAndWaitsForRunningOnes) {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<bool> late_ran{false};
    {
        WorkPool pool(2);
        for (int i = 0; i < 2; ++i) {
            pool.submit([&] {
                ++started;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ++finished;
            });
        }
        while (started.load() < 2) {
            std::this_thread::yield();
        }
        pool.submit([&] { late_ran = true; });
    }
    EXPECT_EQ(finished.load(), 2);
    EXPECT_FALSE(late_ran.load());
}

// Work that throws, and work the pool will never run, end as failed jobs: wait() returns.
TEST(WorkPool, ThrowingAndDroppedJobsFail) {
    std::shared_ptr<Job<int>> never_started;
    std::shared_ptr<Job<int>> too_late;
    std::atomic<bool> release{false};
    {
        WorkPool pool(1);
        auto throws = pool.start<int>([]() -> int { throw std::bad_alloc(); });
        EXPECT_EQ(throws->wait(), nullptr);
        auto fine = pool.start<int>([] { return 7; });
        ASSERT_NE(fine->wait(), nullptr);
        EXPECT_EQ(*fine->wait(), 7);
        // The one worker is busy until the pool stops (which drops the queued tasks): the
        // queued job never runs, and neither does one started by the running task then.
        std::atomic<bool> busy{false};
        pool.submit([&] {
            busy = true;
            while (!release.load()) {
                std::this_thread::yield();
            }
            too_late = pool.start<int>([] { return 1; });
        });
        while (!busy.load()) {
            std::this_thread::yield();
        }
        never_started = pool.start<int>([] { return 2; });
        pool.submit([] {}, 0, [&] { release = true; });
    }
    EXPECT_EQ(never_started->wait(), nullptr);
    ASSERT_NE(too_late, nullptr);
    EXPECT_EQ(too_late->wait(), nullptr);
}

TEST(WorkPool, JobsRunInParallel) {
    WorkPool pool(4);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::shared_ptr<Job<int>>> jobs;
    for (int i = 0; i < 8; ++i) {
        jobs.push_back(pool.start<int>([&] {
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            --inside;
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
            return 0;
        }));
    }
    for (auto& job : jobs) {
        job->wait();
    }
    EXPECT_GE(most.load(), 2);
    EXPECT_LE(most.load(), 4);  // four workers
    // The jobs ran on the pool's workers: at least the two seen together, at most four, never
    // on the thread that started them.
    EXPECT_GE(threads.size(), 2u);
    EXPECT_LE(threads.size(), 4u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace morvane::platform
