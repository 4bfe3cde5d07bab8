// Work done on a fixed set of worker threads, with results that the thread needing them waits
// for.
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

// A piece of work queued on a pool, and its result once a worker has run it. Work that throws
// (a failed allocation) or that the pool drops without running (it was stopping) has failed:
// it has no result.
template <typename T>
class Job {
  public:
    explicit Job(std::function<T()> work) : work_(std::move(work)) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Runs the work; the pool calls it once.
    void run() {
        std::optional<T> value;
        try {
            value.emplace(work_());
        } catch (...) {
            value.reset();
        }
        std::lock_guard lock(mutex_);
        result_ = std::move(value);
        settle();
    }

    // The work will not run.
    void drop() {
        std::lock_guard lock(mutex_);
        settle();
    }

    // The result once the work has run or been dropped; nullptr when it failed.
    const T* wait() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return settled_; });
        return result_ ? &*result_ : nullptr;
    }

  private:
    // Holds `mutex_`.
    void settle() {
        settled_ = true;
        work_ = nullptr;
        done_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable done_;
    std::function<T()> work_;
    std::optional<T> result_;
    bool settled_ = false;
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
    // `dropped` (may be empty) is called instead when the task will never run: the pool is
    // stopping, now or before a worker takes it.
    void submit(std::function<void()> task, std::uint64_t rank = 0,
                std::function<void()> dropped = {});

    // Schedules a job on the pool and hands it back. On a stopping pool the job has failed.
    template <typename T>
    std::shared_ptr<Job<T>> start(std::function<T()> work, std::uint64_t rank = 0) {
        auto job = std::make_shared<Job<T>>(std::move(work));
        submit([job] { job->run(); }, rank, [job] { job->drop(); });
        return job;
    }

  private:
    struct Task {
        std::function<void()> run;
        std::function<void()> dropped;
    };

    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    // (rank, order queued) -> task
    std::map<std::pair<std::uint64_t, std::uint64_t>, Task> tasks_;
    std::uint64_t queued_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace morvane::platform
