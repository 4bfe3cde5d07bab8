// Cancelling a WinHTTP exchange (see http_winhttp.hpp).

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http/http_winhttp.hpp"

namespace morvane::platform::http::winhttp {
namespace {

// Closes the request handles of exchanges whose cancel flag has become true, from a thread of its
// own, looking every 50 ms: a synchronous WinHTTP call on a request handle (connecting, the TLS
// handshake, waiting for the answer, reading it) ends when another thread closes the handle. A
// handle is closed only while such a call is in progress on it, so that its owner never uses a
// closed handle (whose value WinHTTP may have given to another request since); between calls
// the owner looks at the flag itself. The thread runs while there is something to watch, and a
// second longer.
class CancelWatch {
  public:
    // Before a blocking call on the entry's handle: false when the exchange is cancelled.
    bool enter(WatchEntry* entry) {
        std::lock_guard lock(mutex_);
        entry->in_call = !entry->closed && !entry->cancel->load();
        return entry->in_call;
    }

    // After it: false when the watch closed the handle meanwhile.
    bool leave(WatchEntry* entry) {
        std::lock_guard lock(mutex_);
        entry->in_call = false;
        return !entry->closed;
    }

    static CancelWatch& instance() {
        static CancelWatch watch;
        return watch;
    }

    ~CancelWatch() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void watch(WatchEntry* entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
        if (!running_) {
            if (thread_.joinable()) {
                thread_.join();  // it has ended, or is about to
            }
            running_ = true;
            thread_ = std::thread([this] { run(); });
        }
    }

    // Stops watching an entry; true when the watch has closed its handle.
    bool forget(WatchEntry* entry) {
        std::lock_guard lock(mutex_);
        entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
        return entry->closed;
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        auto idle_since = Clock::now();
        while (!stopping_) {
            if (entries_.empty() && Clock::now() - idle_since > std::chrono::seconds(1)) {
                break;
            }
            if (!entries_.empty()) {
                idle_since = Clock::now();
            }
            for (WatchEntry* entry : entries_) {
                if (entry->in_call && !entry->closed && entry->cancel->load()) {
                    WinHttpCloseHandle(entry->handle);
                    entry->closed = true;
                }
            }
            wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; });
        }
        running_ = false;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<WatchEntry*> entries_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

bool enter_call(WatchEntry& entry) {
    return CancelWatch::instance().enter(&entry);
}

bool leave_call(WatchEntry& entry) {
    return CancelWatch::instance().leave(&entry);
}

Watched::Watched(const std::atomic<bool>* cancel, Handle& request)
    : request_(request), entry_{cancel, request.get()} {
    if (cancel != nullptr) {
        CancelWatch::instance().watch(&entry_);
    }
}

Watched::~Watched() {
    if (entry_.cancel != nullptr && CancelWatch::instance().forget(&entry_)) {
        static_cast<void>(request_.release());
    }
}

}  // namespace morvane::platform::http::winhttp
