// Tasks on the HTTP engine's thread: their results, what they throw, and their waits for a time, a
// signal and a cancel flag.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/task.hpp"

namespace morvane::platform::http {
namespace {

using Clock = std::chrono::steady_clock;
using Woken = Engine::Woken;

// Opened once, waited for by another thread.
using Flag = engine_detail::Latch;

Task<int> doubled(int value) {
    co_return 2 * value;
}

Task<std::string> named(Engine& engine, std::thread::id* ran_on) {
    *ran_on = std::this_thread::get_id();
    EXPECT_TRUE(engine.on_loop());
    const int four = co_await doubled(2);
    co_return "got " + std::to_string(four + co_await doubled(3));
}

TEST(EngineTasks, RunOnTheEngineThreadAndHandBackTheirResult) {
    Engine engine;
    std::thread::id ran_on;
    EXPECT_EQ(engine.run(named(engine, &ran_on)), "got 10");
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_FALSE(engine.on_loop());
}

Task<void> failing(int depth) {
    if (depth == 0) {
        throw std::runtime_error("deep down");
    }
    co_await failing(depth - 1);
}

TEST(EngineTasks, WhatATaskThrowsReachesTheOneWhoRanIt) {
    Engine engine;
    EXPECT_THROW(
        {
            try {
                engine.run(failing(3));
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "deep down");
                throw;
            }
        },
        std::runtime_error);
}

Task<long> summed(long count) {
    long sum = 0;
    for (long i = 0; i < count; ++i) {
        sum += co_await doubled(1);
    }
    co_return sum;
}

// Each awaited task ends at once and its caller goes on without a call deeper on the stack, in
// every build (optimised or not, under the sanitizers); nested calls would overflow the engine
// thread's stack long before this count.
TEST(EngineTasks, TasksEndingAtOnceDoNotGrowTheStack) {
    Engine engine;
    EXPECT_EQ(engine.run(summed(1'000'000)), 2'000'000);
}

Task<Woken> waiting(Engine& engine, std::optional<Clock::time_point> until,
                    const std::atomic<bool>* cancel, const Signal* signal, Flag* waits) {
    auto wait = engine.wait(until, cancel, signal);
    if (waits != nullptr) {
        waits->open();  // the engine's thread goes on with nothing else until the task waits
    }
    co_return co_await wait;
}

// A task that waits inside the one it awaits: its caller goes on when the inner one has ended.
Task<Woken> nested(Engine& engine, Clock::time_point until) {
    const Woken woken = co_await waiting(engine, until, nullptr, nullptr, nullptr);
    co_return woken;
}

TEST(EngineTasks, AWaitForATimeEndsNotBeforeIt) {
    Engine engine;
    const auto until = Clock::now() + std::chrono::milliseconds(20);
    EXPECT_EQ(engine.run(waiting(engine, until, nullptr, nullptr, nullptr)), Woken::time);
    EXPECT_GE(Clock::now(), until);
    const auto later = Clock::now() + std::chrono::milliseconds(5);
    EXPECT_EQ(engine.run(nested(engine, later)), Woken::time);
    EXPECT_GE(Clock::now(), later);
    // A time passed ends the wait at once.
    EXPECT_EQ(engine.run(waiting(engine, Clock::now(), nullptr, nullptr, nullptr)), Woken::time);
}

// The loop waits for the network only until the first time a task waits for, whichever task
// came first.
TEST(EngineTasks, AShortWaitEndsWhileALongerOneGoesOn) {
    Engine engine;
    std::atomic<bool> cancel{false};
    Flag waits;
    Woken long_one = Woken::time;
    std::thread other([&] {
        long_one = engine.run(
            waiting(engine, Clock::now() + std::chrono::hours(1), &cancel, nullptr, &waits));
    });
    waits.wait();
    EXPECT_EQ(engine.run(waiting(engine, Clock::now() + std::chrono::milliseconds(10), nullptr,
                                 nullptr, nullptr)),
              Woken::time);
    cancel = true;
    engine.recheck_cancels();
    other.join();
    EXPECT_EQ(long_one, Woken::cancelled);
}

// A wait with no time ends by what it waits for, told from another thread.
TEST(EngineTasks, AWaitEndsByItsSignalOrItsCancelFlag) {
    struct Case {
        const char* name;
        bool cancel;
        Woken expected;
    };
    const std::vector<Case> cases = {
        {"notified", false, Woken::signal},
        {"cancelled", true, Woken::cancelled},
    };
    Engine engine;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Signal signal;
        const Signal unrelated;
        std::atomic<bool> cancel{false};
        Flag waits;
        Woken woken = Woken::time;
        std::thread other(
            [&] { woken = engine.run(waiting(engine, std::nullopt, &cancel, &signal, &waits)); });
        waits.wait();
        engine.notify(unrelated);  // wakes no one waiting for another signal
        if (c.cancel) {
            cancel = true;
            engine.recheck_cancels();
        } else {
            engine.notify(signal);
        }
        other.join();
        EXPECT_EQ(woken, c.expected);
    }
    // A flag set before ends the wait at once, whatever else it waits for.
    const std::atomic<bool> cancelled{true};
    EXPECT_EQ(engine.run(waiting(engine, Clock::now() + std::chrono::hours(1), &cancelled, nullptr,
                                 nullptr)),
              Woken::cancelled);
}

Task<void> counted(Engine& engine, const Signal& signal, long& count) {
    for (int i = 0; i < 10; ++i) {
        ++count;  // tasks never run at once: no lock
        co_await engine.wait(Clock::now(), nullptr, &signal);
    }
}

// Tasks run from several threads at once go on one at a time on the engine's thread.
TEST(EngineTasks, TasksOfManyThreadsGoOnOneAtATime) {
    Engine engine;
    const Signal signal;
    long count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                engine.run(counted(engine, signal, count));
                engine.notify(signal);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(engine.run([](long& seen) -> Task<long> { co_return seen; }(count)), 4 * 50 * 10);
}

// Counts its turn, waits for the signal, and tells the test thread of its end.
Task<void> told_at_end(Engine& engine, const Signal& signal, int& waiting, int& ended, Flag& all) {
    EXPECT_TRUE(engine.on_loop());
    ++waiting;
    co_await engine.wait(std::nullopt, nullptr, &signal);
    if (++ended == 8) {
        all.open();
    }
}

// Tasks started without waiting for them go on on the engine's thread, each to its end, while
// the thread that started them goes on; their frames go with them.
TEST(EngineTasks, StartedTasksGoOnWithoutTheirStarter) {
    Engine engine;
    const Signal signal;
    int waiting = 0;  // the engine's thread's
    int ended = 0;
    Flag all;
    for (int i = 0; i < 8; ++i) {
        engine.start(told_at_end(engine, signal, waiting, ended, all));
    }
    // Run after the starts, on the same loop: every started task waits by then.
    EXPECT_EQ(engine.run([](int& seen) -> Task<int> { co_return seen; }(waiting)), 8);
    engine.notify(signal);
    all.wait();
    EXPECT_EQ(engine.run([](int& seen) -> Task<int> { co_return seen; }(ended)), 8);
}

}  // namespace
}  // namespace morvane::platform::http
