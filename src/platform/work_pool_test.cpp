#include "platform/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace morvane::platform {
namespace {

// Counts tasks as they end, for a test to wait until so many have.
class Ended {
  public:
    void one() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    void wait_for(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST(WorkPool, EveryTaskRunsOnce) {
    std::vector<std::atomic<int>> runs(50);
    Ended ended;
    {
        WorkPool pool(3);
        for (size_t i = 0; i < runs.size(); ++i) {
            pool.submit([i, &runs, &ended](std::size_t) {
                ++runs[i];
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                ended.one();
            });
        }
        ended.wait_for(static_cast<int>(runs.size()));
    }
    for (const auto& count : runs) {
        EXPECT_EQ(count.load(), 1);
    }
}

TEST(WorkPool, TakesLowerRanksFirstAndInOrderWithinARank) {
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<bool> release{false};
    Ended ended;
    {
        WorkPool pool(1);
        // Keeps the one worker busy while the others are queued.
        pool.submit([&](std::size_t) {
            while (!release.load()) {
                std::this_thread::yield();
            }
        });
        for (int i : {30, 10, 20, 11, 21}) {
            pool.submit(
                [&, i](std::size_t) {
                    std::lock_guard lock(mutex);
                    order.push_back(i);
                },
                static_cast<std::uint64_t>(i / 10));
        }
        pool.submit([&](std::size_t) { ended.one(); }, 9);
        release = true;
        ended.wait_for(1);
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
            pool.submit([&](std::size_t) {
                ++started;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ++finished;
            });
        }
        while (started.load() < 2) {
            std::this_thread::yield();
        }
        pool.submit([&](std::size_t) { late_ran = true; });
    }
    EXPECT_EQ(finished.load(), 2);
    EXPECT_FALSE(late_ran.load());
}

// Work the pool will never run is destroyed unrun: queued when it stops, or submitted once it
// stops.
TEST(WorkPool, TasksThatWillNeverRunAreDropped) {
    std::atomic<bool> release{false};
    std::atomic<int> dropped{0};
    std::atomic<int> ran{0};
    // Counts a task destroyed: one that ran is not (see `ran`).
    auto drop_guard = [&dropped] {
        return std::shared_ptr<void>(nullptr, [&dropped](void*) { ++dropped; });
    };
    {
        WorkPool pool(1);
        std::atomic<bool> busy{false};
        pool.submit([&](std::size_t) {
            busy = true;
            while (!release.load()) {
                std::this_thread::yield();
            }
            // The pool is stopping by now.
            pool.submit([&, guard = drop_guard()](std::size_t) { ++ran; });
        });
        while (!busy.load()) {
            std::this_thread::yield();
        }
        pool.submit([&, guard = drop_guard()](std::size_t) { ++ran; });
        // Dropped when the pool stops: that lets the running task end.
        pool.submit([guard = std::shared_ptr<void>(nullptr, [&release](void*) { release = true; })](
                        std::size_t) {});
    }
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(dropped.load(), 2);
}

TEST(WorkPool, TasksRunInParallel) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    Ended ended;
    WorkPool pool(4);
    for (int i = 0; i < 8; ++i) {
        pool.submit([&](std::size_t) {
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            --inside;
            {
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            ended.one();
        });
    }
    ended.wait_for(8);
    EXPECT_GE(most.load(), 2);
    EXPECT_LE(most.load(), 4);  // four workers
    // The tasks ran on the pool's workers: at least the two seen together, at most four, never
    // on the thread that submitted them.
    std::lock_guard lock(mutex);
    EXPECT_GE(threads.size(), 2u);
    EXPECT_LE(threads.size(), 4u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace morvane::platform
