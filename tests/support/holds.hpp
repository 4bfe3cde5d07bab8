// Holds for the fake servers' answers that end on what a run has shown, not after a time: in a
// before_answer hook, on a server's thread, an answer waits until the servers have seen some
// request, the program has printed some line or its folder holds some file, or until the run is
// over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "loopback.hpp"

namespace morvane_test {

class Holds {
  public:
    // No hold outlasts this: only a run gone wrong comes near it, and the test then fails
    // instead of waiting for ever.
    static constexpr std::chrono::seconds kLongest{30};

    Holds() = default;
    Holds(const Holds&) = delete;
    Holds& operator=(const Holds&) = delete;

    // Holds the calling thread until `ready()` is true, or the run is over; whether it came
    // true. `ready` is looked at again as the program prints, and every few milliseconds for
    // what it reads elsewhere (the servers' requests, a folder).
    bool until(const std::function<bool()>& ready);
    // Until the program has printed `text` on its standard output.
    bool until_printed(const std::string& text);
    // Until the run is over: an answer the run must not wait for.
    void until_over();

    // Whether the program has printed `text` on its standard output so far.
    bool printed(const std::string& text) const;

    // For whoever runs the program: its standard output as it comes, and the end of the run,
    // which lets every hold go, now and later.
    void output(std::string_view text);
    void over();

    // Holds that gave up after kLongest without what they waited for.
    int ran_out() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    bool over_ = false;
    int ran_out_ = 0;
};

// How many requests `server` has seen for `path` (a target without its query), of `method` when
// one is given.
size_t requests_for(const LoopbackServer& server, const std::string& path,
                    const std::string& method = "");

}  // namespace morvane_test
