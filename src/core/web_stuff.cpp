#include "core/web_stuff.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/http/http_text.hpp"
#include "platform/http/retry.hpp"
#include "platform/http/uri.hpp"
#include "platform/text.hpp"

namespace morvane {

bool isValidUrl(std::string_view toTest) {
    if (!platform::uri::is_request_target(toTest)) {
        return false;
    }
    auto parsed = platform::uri::parse(toTest);
    return parsed && !parsed->scheme.empty() && !parsed->host.empty();
}

bool AnswerRoom::take(std::uint64_t bytes, bool wait, const std::atomic<bool>* cancel) {
    const std::uint64_t room = wait ? kAnswerRoom : kAnswerRoom - kWaitingRoom;
    std::unique_lock lock(mutex_);
    while (used_ + bytes > room) {
        if (!wait || (cancel != nullptr && cancel->load())) {
            return false;
        }
        freed_.wait(lock);
    }
    used_ += bytes;
    return true;
}

bool AnswerRoom::try_take(std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    if (used_ + bytes > kAnswerRoom) {
        return false;
    }
    used_ += bytes;
    return true;
}

void AnswerRoom::watch(platform::http::Engine& engine) {
    const std::lock_guard lock(mutex_);
    engine_ = &engine;
    ++watchers_;
}

void AnswerRoom::unwatch() {
    const std::lock_guard lock(mutex_);
    --watchers_;
}

bool AnswerRoom::room_for_fetches_ahead() {
    std::lock_guard lock(mutex_);
    return used_ < kAnswerRoom - kWaitingRoom;
}

void AnswerRoom::give(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        used_ -= bytes;
        if (watchers_ > 0) {
            engine_->notify(freed_signal_);  // under the lock: the engine outlives its watchers
        }
    }
    freed_.notify_all();
}

// The room one answer holds, given back when it goes.
class Lease {
  public:
    Lease(AnswerRoom& room, bool wait, const std::atomic<bool>* cancel)
        : room_(room), wait_(wait), cancel_(cancel) {}
    ~Lease() { room_.give(held_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // For a fetch that may wait: holds `bytes` in all if the room is there now, without waiting;
    // false otherwise, which refuses nothing yet.
    bool try_hold(std::uint64_t bytes) {
        if (bytes > held_ && !room_.try_take(bytes - held_)) {
            return false;
        }
        held_ = std::max(held_, bytes);
        return true;
    }

    bool waits() const { return wait_; }
    AnswerRoom& room() const { return room_; }

    // Holds `bytes` in all; false when more room was needed and none was had.
    bool hold(std::uint64_t bytes) {
        if (bytes > held_) {
            if (!room_.take(bytes - held_, wait_, cancel_)) {
                refused_ = true;
                return false;
            }
        } else {
            room_.give(held_ - bytes);
        }
        held_ = bytes;
        return true;
    }

    bool refused() const { return refused_; }

    // Hands `bytes` of the room held over to the one who keeps what it holds.
    RoomHeld keep(std::uint64_t bytes) {
        hold(std::min(bytes, held_));
        RoomHeld kept(room_, held_);
        held_ = 0;
        return kept;
    }

  private:
    AnswerRoom& room_;
    bool wait_;
    const std::atomic<bool>* cancel_;
    std::uint64_t held_ = 0;
    bool refused_ = false;
};

namespace {

// Keeps the body of the final answer, up to the document limit, in room taken from the lease, on
// the engine's thread. A fetch that may wait for room pauses its transfer until room is given
// back; one that may not fails at once.
class BodyInRoom final : public platform::http::BodySink {
  public:
    BodyInRoom(Lease& lease, platform::http::Engine& engine) : lease_(lease), engine_(engine) {}
    ~BodyInRoom() override {
        if (watching_) {
            lease_.room().unwatch();
        }
    }
    BodyInRoom(const BodyInRoom&) = delete;
    BodyInRoom& operator=(const BodyInRoom&) = delete;

    const platform::http::Signal* wait_before(std::size_t bytes) override {
        const std::size_t needed = body_.size() + bytes;
        if (!lease_.waits() || bytes > kMaxDocumentBytes - body_.size() ||
            needed <= body_.capacity() || lease_.try_hold(body_.capacity() + grown(needed))) {
            return nullptr;
        }
        if (!watching_) {
            watching_ = true;
            lease_.room().watch(engine_);
        }
        // Room given back from here on wakes the transfer: none can be missed.
        if (lease_.try_hold(body_.capacity() + grown(needed))) {
            return nullptr;
        }
        return &lease_.room().freed();
    }

    platform::Result<void> begin(const platform::http::Response&) override {
        body_.clear();
        return {};
    }

    platform::Result<void> write(std::string_view bytes) override {
        if (bytes.size() > kMaxDocumentBytes - body_.size()) {
            body_.clear();
            body_.shrink_to_fit();
            lease_.hold(0);
            return platform::make_error("answer larger than " + std::to_string(kMaxDocumentBytes) +
                                        " bytes");
        }
        const std::size_t needed = body_.size() + bytes.size();
        if (needed > body_.capacity()) {
            const std::size_t grown = this->grown(needed);
            // The old body and the new one are both there while it is copied (for a fetch that
            // waits, held since `wait_before`).
            if (!lease_.hold(body_.capacity() + grown)) {
                return platform::make_error("no room in memory for the answer");
            }
            // Called from the HTTP library: nothing may be thrown through it.
            try {
                body_.reserve(grown);
            } catch (const std::bad_alloc&) {
                return platform::make_error("out of memory");
            }
            lease_.hold(grown);
        }
        body_.append(bytes);
        return {};
    }

    std::string_view kept() const override { return body_; }

    std::string take() { return std::move(body_); }

  private:
    std::size_t grown(std::size_t needed) const {
        return std::min<std::size_t>(std::max<std::size_t>(needed, 2 * body_.capacity()),
                                     kMaxDocumentBytes);
    }

    Lease& lease_;
    platform::http::Engine& engine_;
    std::string body_;
    bool watching_ = false;
};

// Whether an answer is a web page: its media type says HTML, or its body begins (after white
// space and a byte order mark) with "<".
bool is_web_page(const platform::http::Response& answer, std::string_view body) {
    if (const auto type = answer.header("Content-Type")) {
        const std::string media = platform::text::ascii_lowered(
            platform::text::trimmed(std::string_view(*type).substr(0, type->find(';'))));
        if (media == "text/html" || media == "application/xhtml+xml") {
            return true;
        }
    }
    if (body.substr(0, 3) == "\xEF\xBB\xBF") {
        body.remove_prefix(3);
    }
    const std::size_t start = body.find_first_not_of(" \t\r\n");
    return start != std::string_view::npos && body[start] == '<';
}

}  // namespace

platform::Task<ReceivedJson> receive_json(const Asking& via, std::string web) {
    ReceivedJson received;
    platform::http::Request request;
    request.cancel = via.cancel;
    request.url = platform::uri::normalize(web).value_or(web);
    received.lease = std::make_shared<Lease>(via.room, via.wait_for_room, via.cancel);
    BodyInRoom sink(*received.lease, via.client.engine());
    received.answer =
        co_await platform::send_with_retries_task(via.client, request, via.retry, &sink);
    received.body = sink.take();
    received.url = std::move(request.url);
    co_return received;
}

template <typename T>
Fetched<T> json_from_request(const Asking& via, const std::string& web) {
    return decode_json<T>(via.client.engine().run(receive_json(via, web)));
}

template <typename T>
Fetched<T> decode_json(ReceivedJson received) {
    Lease& lease = *received.lease;
    const auto& answer = received.answer;
    Fetched<T> result;
    if (!answer) {
        result.error = answer.error();
        result.no_room = lease.refused();
        return result;
    }
    const std::string body = std::move(received.body);
    result.status = answer->status;
    const std::string failed = "GET " + platform::uri::redact(received.url) + ": ";
    // An error page is decoded like any other body (to an empty record, as a rule); the status
    // is still the problem reported.
    DecodeOptions options;
    options.only_what_is_read = true;
    options.max_cost = static_cast<std::uint64_t>(body.size()) + (1u << 20);
    const std::uint64_t body_room = body.capacity();
    std::uint64_t decoded_cost = 0;
    options.charge = [&lease, body_room, &decoded_cost](std::uint64_t cost) {
        decoded_cost = cost;
        return lease.hold(body_room + cost);
    };
    auto decoded = decode_answer<T>(body, options);
    if (lease.refused()) {
        result.no_room = true;
        result.error = platform::make_error(failed + decoded.problem->text);
        return result;
    }
    result.value = std::move(decoded.value);
    result.room = lease.keep(decoded_cost);
    if (result.status < 200 || result.status > 299) {
        const std::string reason = platform::http::reason_phrase(result.status);
        result.error =
            platform::make_error(failed + "server returned " + std::to_string(result.status) +
                                 (reason.empty() ? "" : " " + reason));
    } else if (decoded.problem) {
        result.error = platform::make_error(
            failed + (std::is_same_v<T, ModList> && !decoded.read && is_web_page(*answer, body)
                          ? "the answer is a web page (HTML), not the mod list's file: give the "
                            "address of the file itself (for a file kept on a code hosting "
                            "site, the address of its raw form)"
                          : decoded.problem->text));
    }
    if (result.status >= 200 && result.status <= 299) {
        result.unknown = std::move(decoded.unknown);
    }
    return result;
}

template Fetched<ModList> json_from_request<ModList>(const Asking&, const std::string&);
template Fetched<ModList> decode_json<ModList>(ReceivedJson);
template Fetched<std::vector<ModData>> decode_json<std::vector<ModData>>(ReceivedJson);
template Fetched<std::vector<ModData>> json_from_request<std::vector<ModData>>(const Asking&,
                                                                               const std::string&);

}  // namespace morvane
