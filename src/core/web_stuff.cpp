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

void AnswerRoom::recheck_cancels() {
    {
        const std::lock_guard lock(mutex_);  // a waiter has looked at its flag or waits
    }
    freed_.notify_all();
}

bool AnswerRoom::room_for_fetches_ahead() {
    std::lock_guard lock(mutex_);
    return used_ < kAnswerRoom - kWaitingRoom;
}

void AnswerRoom::give(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        used_ -= bytes;
    }
    freed_.notify_all();
}

namespace {

// The room one answer holds, given back when it goes.
class Lease {
  public:
    Lease(AnswerRoom& room, bool wait, const std::atomic<bool>* cancel)
        : room_(room), wait_(wait), cancel_(cancel) {}
    ~Lease() { room_.give(held_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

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

// Keeps the body of the final answer, up to the document limit, in room taken from the lease.
class BodyInRoom final : public platform::http::BodySink {
  public:
    explicit BodyInRoom(Lease& lease) : lease_(lease) {}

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
            const std::size_t grown = std::min<std::size_t>(
                std::max<std::size_t>(needed, 2 * body_.capacity()), kMaxDocumentBytes);
            // The old body and the new one are both there while it is copied.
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
    Lease& lease_;
    std::string body_;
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

template <typename T>
Fetched<T> json_from_request(const Asking& via, const std::string& web) {
    platform::http::Request request;
    request.cancel = via.cancel;
    request.url = platform::uri::normalize(web).value_or(web);
    Lease lease(via.room, via.wait_for_room, via.cancel);
    BodyInRoom sink(lease);
    auto answer = platform::send_with_retries(via.client, request, via.retry, &sink);

    Fetched<T> result;
    if (!answer) {
        result.error = answer.error();
        result.no_room = lease.refused();
        return result;
    }
    const std::string body = sink.take();
    result.status = answer->status;
    const std::string failed = "GET " + platform::uri::redact(request.url) + ": ";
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
template Fetched<std::vector<ModData>> json_from_request<std::vector<ModData>>(const Asking&,
                                                                               const std::string&);

}  // namespace morvane
