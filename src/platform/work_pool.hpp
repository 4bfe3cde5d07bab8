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

// A piece of work queued on a pool, and its result once a worker has run it.
template <typename T>
class Job {
  public:
    explicit Job(std::function<T()> work) : work_(std::move(work)) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Runs the work; the pool calls it once.
    void run() {
        T value = work_();
        std::lock_guard lock(mutex_);
        result_.emplace(std::move(value));
        work_ = nullptr;
        done_.notify_all();
    }

    // The result, once a worker has made it (the job must be queued on a running pool).
    const T& wait() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return result_.has_value(); });
        return *result_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_;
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
