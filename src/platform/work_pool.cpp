/*
 * Runs queued tasks on worker threads that sleep on one condition variable; the mutex guards the
 * queue and the stop flag, and tasks run outside it.
 */
#include "platform/work_pool.hpp"

namespace morvane::platform {

WorkPool::WorkPool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this, i] { work(i); });
    }
}

WorkPool::~WorkPool() {
    decltype(tasks_) left;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        left.swap(tasks_);
    }
    wake_.notify_all();
    // Destroyed without the mutex and before the joins: a captured object's destructor may call
    // submit, or release something a running task waits for.
    left.clear();  // they never run
    for (auto& thread : threads_) {
        thread.join();
    }
}

void WorkPool::submit(std::function<void(std::size_t)> task, std::uint64_t rank) {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
        tasks_.emplace(std::make_pair(rank, queued_++), std::move(task));
        wake_.notify_one();
    }
}

void WorkPool::work(std::size_t worker) {
    for (;;) {
        std::function<void(std::size_t)> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // Stopping wins over queued tasks, so no worker takes another once the flag is set.
            if (stopping_) {
                return;
            }
            auto first = tasks_.begin();
            task = std::move(first->second);
            tasks_.erase(first);
        }
        task(worker);
    }
}

}  // namespace morvane::platform
