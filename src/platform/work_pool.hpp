// Work done ahead on a fixed set of worker threads, with results that the thread needing them
// waits for (or computes itself when no worker has started on them yet).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace morvane::platform {

// A piece of work that runs exactly once: on a worker, or on the first thread that asks for its
// result before any worker has started it.
template <typename T>
class Job {
  public:
    explicit Job(std::function<T()> work) : work_(std::move(work)) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Runs the work unless it has been started already.
    void run() {
        {
            std::lock_guard lock(mutex_);
            if (state_ != State::queued) {
                return;
            }
            state_ = State::running;
        }
        T value = work_();
        std::lock_guard lock(mutex_);
        result_.emplace(std::move(value));
        state_ = State::done;
        work_ = nullptr;
        done_.notify_all();
    }

    // The result, once there: computed here if nobody has started it, else waited for.
    const T& get() {
        run();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return state_ == State::done; });
        return *result_;
    }

    // The result, once a worker has made it (it must be queued on a running pool).
    const T& wait() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return state_ == State::done; });
        return *result_;
    }

    // Whether the result is there (without waiting).
    bool ready() {
        std::lock_guard lock(mutex_);
        return state_ == State::done;
    }

  private:
    enum class State { queued, running, done };
    std::mutex mutex_;
    std::condition_variable done_;
    State state_ = State::queued;
    std::function<T()> work_;
    std::optional<T> result_;
};

// A fixed number of threads taking queued tasks by rank. Destruction drops the
// tasks not yet started and waits for the running ones.
class WorkPool {
  public:
    explicit WorkPool(std::size_t threads);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Queues a task. Tasks of a lower rank are taken first; of one rank, in the order queued.
    void submit(std::function<void()> task, std::uint64_t rank = 0);

    // Schedules a job on the pool and hands it back.
    template <typename T>
    std::shared_ptr<Job<T>> start(std::function<T()> work, std::uint64_t rank = 0) {
        auto job = std::make_shared<Job<T>>(std::move(work));
        submit([job] { job->run(); }, rank);
        return job;
    }

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    // (rank, order queued) -> task
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::function<void()>> tasks_;
    std::uint64_t queued_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace morvane::platform
