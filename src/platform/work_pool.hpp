// Work done on a fixed set of worker threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace morvane::platform {

// A fixed number of threads taking queued tasks by rank. Destruction drops the
// tasks not yet started and waits for the running ones.
class WorkPool {
  public:
    explicit WorkPool(std::size_t threads);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Queues a task, which is given the number (0 to threads - 1) of the worker that runs it.
    // Tasks of a lower rank are taken first; of one rank, in the order queued. A task that will
    // never run (the pool is stopping, now or before a worker takes it) is destroyed unrun before
    // the destructor waits for the running ones.
    void submit(std::function<void(std::size_t worker)> task, std::uint64_t rank = 0);

  private:
    void work(std::size_t worker);

    std::mutex mutex_;
    std::condition_variable wake_;
    // (rank, order queued) -> task
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::function<void(std::size_t)>> tasks_;
    std::uint64_t queued_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace morvane::platform
