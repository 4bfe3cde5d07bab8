// Work done ahead: its records and the queue through which its tasks on the engine's thread tell
// the installing thread what became of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/lookahead_plan.hpp"
#include "core/records.hpp"
#include "core/web_stuff.hpp"
#include "platform/download/download.hpp"
#include "platform/http/http.hpp"
#include "platform/http/retry.hpp"

namespace morvane::ahead {

using Answer = Fetched<std::vector<ModData>>;
using platform::download::Prefetched;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A request sent ahead, by a task on the engine's thread: the task fills in its outcome, then
// posts its end; the installing thread reads it only after it has taken that end from the queue.
struct Work {
    std::atomic<bool> cancel{false};
    bool failed = false;  // it threw (a failed allocation): the installation does it itself
    const bool is_file;
    // What its requests go through: a client of the run's engine, its own.
    std::unique_ptr<platform::http::Client> client;

    // Where its requests stand among those waiting for a host: the rank of the listed name it
    // serves, and 0 (first, as the installation's own) once the installation waits for it.
    std::atomic<std::uint64_t> priority{0};

    // The installing thread's own.
    bool ended = false;
    // The tries of a request that a 429 answer stopped: the installation goes on with the rest.
    platform::Tries tries;
    // When the used-up quota that its request waits for ends, as the answer stated, and whether
    // the installation has announced that wait.
    std::optional<Clock::time_point> held_until;
    bool held_announced = false;

    explicit Work(bool file) : is_file(file) {}
    virtual ~Work() = default;
};

struct QueryWork : Work {
    QueryWork() : Work(false) {}
    std::string address;
    std::optional<Search> search;  // what it was asked ahead for; empty when asked here
    ReceivedJson received;         // by the task, decoded into `answer` when its end is taken
    Answer answer;
};

struct FileWork : Work {
    FileWork() : Work(true) {}
    std::string key;  // key_of its file
    FileData file;
    bool dropped = false;
    std::atomic<bool> writing{false};        // a body goes to its temporary file
    std::unique_ptr<Prefetched> prefetched;  // once ended
};

// News for the installing thread: a used-up quota one of a work's requests waits for, or its end.
struct Event {
    enum class Kind { held, ended };
    std::shared_ptr<Work> work;
    Kind kind = Kind::ended;
    milliseconds wait{};
    Clock::time_point at{};  // when the wait was met
};

// The one thing the tasks ahead and the installing thread share: their news, in order.
class Completions {
  public:
    // Under the lock: the reader may let the queue go as soon as it has taken the last end.
    void post(Event event) {
        const std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        posted_.notify_one();
    }

    // The next event: waits for one when `wait`, else none when there is none.
    std::optional<Event> next(bool wait) {
        std::unique_lock lock(mutex_);
        if (wait) {
            posted_.wait(lock, [this] { return !events_.empty(); });
        }
        if (events_.empty()) {
            return std::nullopt;
        }
        Event event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

  private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Event> events_;
};

}  // namespace morvane::ahead
