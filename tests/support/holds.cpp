/*
 * Blocks server threads until a condition comes true and counts the waits that time out. output()
 * and over() change the shared state under mutex_ and then wake the waiters, which look again in
 * until(). over_ is never reset, so an object serves one run.
 */
#include "holds.hpp"

namespace morvane_test {

namespace {

using Clock = std::chrono::steady_clock;

// How often a hold looks again at what no output announces.
constexpr std::chrono::milliseconds kLookAgain{5};

}  // namespace

bool Holds::until(const std::function<bool()>& ready) {
    const auto give_up = Clock::now() + kLongest;
    for (;;) {
        // Looked at unlocked: it may read the output through printed().
        if (ready()) {
            return true;
        }
        std::unique_lock lock(mutex_);
        if (over_) {
            return false;
        }
        if (Clock::now() >= give_up) {
            ++ran_out_;
            return false;
        }
        // Output that arrives between ready() and the lock is notified before this wait begins;
        // the short timeout makes up for that missed wakeup.
        changed_.wait_for(lock, kLookAgain);
    }
}

bool Holds::until_printed(const std::string& text) {
    return until([this, &text] { return printed(text); });
}

void Holds::until_over() {
    // Never ready, so this ends through over() or, after kLongest, counts in ran_out().
    until([] { return false; });
}

bool Holds::printed(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return out_.find(text) != std::string::npos;
}

void Holds::output(std::string_view text) {
    {
        std::lock_guard lock(mutex_);
        out_ += text;
    }
    changed_.notify_all();
}

void Holds::over() {
    {
        std::lock_guard lock(mutex_);
        over_ = true;
    }
    changed_.notify_all();
}

int Holds::ran_out() const {
    std::lock_guard lock(mutex_);
    return ran_out_;
}

size_t requests_for(const LoopbackServer& server, const std::string& path,
                    const std::string& method) {
    size_t count = 0;
    for (const auto& request : server.requests()) {
        // Without a '?', find gives npos and substr keeps the whole target: "/a" and "/a?x=1" both
        // count for "/a".
        if (request.target.substr(0, request.target.find('?')) == path &&
            (method.empty() || request.method == method)) {
            ++count;
        }
    }
    return count;
}

}  // namespace morvane_test
