// The two web helpers: telling an address from a file path, and fetching a JSON document.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/records.hpp"
#include "platform/http/http.hpp"
#include "platform/http/retry.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace morvane {

// True when the text is an address: it parses as an HTTP request target (no control characters,
// an absolute URI or a rooted path) and as a URI reference with a scheme and a host. File paths,
// relative, rooted or beginning with a drive letter, are not addresses. Any scheme passes.
bool isValidUrl(std::string_view toTest);

// Answers being received and decoded, all threads together, hold at most this many bytes of
// bodies and decoded records; a decoded answer may take at most its body's size and 1 MiB more.
inline constexpr std::uint64_t kAnswerRoom = 256ull << 20;
// Of that room, what one fetch that may wait for room can hold at most (a body of the largest
// size while it grows, or while it is decoded) is kept for such fetches: the one the
// installation is waiting for never waits for room taken by answers fetched ahead.
inline constexpr std::uint64_t kWaitingRoom = 2 * kMaxDocumentBytes + (1u << 20);

// The room of answers being received, decoded or kept, shared by every thread of a run.
class AnswerRoom {
  public:
    // Takes `bytes` of room; false when there is none (and `wait` is false: then the room kept
    // for fetches that wait is not taken either) or when cancelled while waiting for it.
    bool take(std::uint64_t bytes, bool wait, const std::atomic<bool>* cancel);
    // Takes `bytes` of room for a fetch that may wait for it, if there is now; false otherwise.
    bool try_take(std::uint64_t bytes);
    void give(std::uint64_t bytes);
    // While watched (once per `watch`, until as many `unwatch`), room given back notifies
    // `freed()` on the engine last named: for a fetch that waits for room on the engine's thread.
    void watch(platform::http::Engine& engine);
    void unwatch();
    const platform::http::Signal& freed() const { return freed_signal_; }
    // Whether fetches that may not wait still find room.
    bool room_for_fetches_ahead();

  private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t used_ = 0;
    platform::http::Signal freed_signal_;
    platform::http::Engine* engine_ = nullptr;
    int watchers_ = 0;
};

// Room of an AnswerRoom held by a decoded answer, given back when it goes.
class RoomHeld {
  public:
    RoomHeld() = default;
    RoomHeld(AnswerRoom& room, std::uint64_t bytes) : room_(&room), bytes_(bytes) {}
    RoomHeld(RoomHeld&& other) noexcept
        : room_(std::exchange(other.room_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    RoomHeld& operator=(RoomHeld&& other) noexcept {
        if (this != &other) {
            give_back();
            room_ = std::exchange(other.room_, nullptr);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    ~RoomHeld() { give_back(); }

  private:
    void give_back() {
        if (room_ != nullptr) {
            room_->give(bytes_);
            room_ = nullptr;
        }
    }
    AnswerRoom* room_ = nullptr;
    std::uint64_t bytes_ = 0;
};

// What a JSON fetch brings back.
template <typename T>
struct Fetched {
    T value{};        // decoded from the body whatever the status; empty when no answer came
    long status = 0;  // the answer's status; 0 when no complete answer came
    // The first problem, if any, its text beginning "GET <address>: " (the address last
    // reached, password as "***"): the transfer's failure, else "server returned <code>
    // <reason>" for a status outside 200..299, else the decoding error of `decode` (for a mod
    // list answer that is a web page, not JSON, words that say so).
    std::optional<platform::Error> error;
    // Of a mod list answer with a status in 200..299: its members no field takes.
    UnknownMembers unknown;
    // The answer was dropped because answers in memory would have taken more than their room
    // (only when asked not to wait for room); asked again, it may succeed.
    bool no_room = false;
    // The room the decoded value holds until the result goes: answers kept for later count in
    // the room of answers as long as they are kept.
    RoomHeld room;
};

// What a fetch goes through: the client and retry policy it sends with, the room its answer
// takes, the flag that stops it (may be null), and whether it may wait for room.
struct Asking {
    platform::http::Client& client;
    const platform::RetryPolicy& retry;
    AnswerRoom& room;
    const std::atomic<bool>* cancel = nullptr;
    bool wait_for_room = true;
};

// Fetches the address with one GET as `via` says and decodes the body into a fresh T. The address
// is parsed and serialised first, which normalises its escaping. An unpacked body larger than
// kMaxDocumentBytes fails the transfer. Only http and https are ever requested. A cancel flag that
// becomes true stops the transfer or a wait before a retry. The body and the records decoded from
// it take room of kAnswerRoom as they grow. When there is none, a fetch that may `wait_for_room`
// waits until others give theirs back; one that may not fails at once (`no_room`), and never takes
// the room kept for those that may (kWaitingRoom). Of a catalogue answer only what the program
// reads is kept (see DecodeOptions).
template <typename T>
Fetched<T> json_from_request(const Asking& via, const std::string& web);

// The room one answer holds while it is received and decoded.
class Lease;

// A JSON fetch's answer as received, its body holding its room, not yet decoded: the body is
// received by a task on the engine's thread (`receive_json`), and decoded (`decode_json`) on the
// thread that asked, off the engine's loop.
struct ReceivedJson {
    std::string url;  // as asked, normalised
    platform::Result<platform::http::Response> answer = platform::make_error("not received");
    std::string body;
    std::shared_ptr<Lease> lease;
};

// The first half of json_from_request: `via` (and what it names) outlives the task.
platform::Task<ReceivedJson> receive_json(const Asking& via, std::string web);
// The second half.
template <typename T>
Fetched<T> decode_json(ReceivedJson received);

}  // namespace morvane
