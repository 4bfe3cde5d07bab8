#include "platform/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace morvane::platform {
namespace {

TEST(WorkPool, EveryJobRunsOnceWhoeverAsksFirst) {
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
        // The asking thread takes jobs no worker has reached yet, and waits for the others.
        for (int i = 49; i >= 0; --i) {
            EXPECT_EQ(jobs[static_cast<size_t>(i)]->get(), i * i);
        }
    }
    EXPECT_EQ(runs.load(), 50);
}

TEST(WorkPool, StoppingDropsTasksNotStartedAndWaitsForRunningOnes) {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::shared_ptr<Job<int>> late;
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
        late = pool.start<int>([] { return 7; });
    }
    EXPECT_EQ(finished.load(), 2);
    EXPECT_FALSE(late->ready());
    // A job dropped by the pool still runs for whoever needs it.
    EXPECT_EQ(late->get(), 7);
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
        job->get();
    }
    EXPECT_GE(most.load(), 2);
    EXPECT_LE(most.load(), 5);  // four workers and the asking thread
}

}  // namespace
}  // namespace morvane::platform
