// HTTP(S) client of the platform layer.
//
// One `Engine` carries every request of a run: one transfer engine with one connection cache,
// whose connections are kept alive and reused across requests and clients, HTTP/2 streams to a
// host sharing one connection. A `Client` per role (catalogue and mod lists, file downloads)
// sends through it, one request at a time, as a task on the engine's thread. Only http and https
// addresses are ever requested, on the first request and on every redirect. Redirects are followed
// up to 10 in a row; an 11th fails. Proxies come from the environment (http_proxy, https_proxy,
// no_proxy and their upper-case forms). Compressed answers are unpacked. There is no overall
// time-out, but connecting gives up after 30 s and a transfer that receives less than 1 KiB/s over
// 60 s counts as stalled and fails.
//
// libcurl carries the requests on every platform (http_curl.cpp), with OpenSSL and the system's
// CA bundle on Linux and Schannel and the Windows certificate store on Windows. Nothing outside
// this layer sees libcurl's types.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "platform/task.hpp"

namespace morvane::platform::http {

struct Header {
    std::string name;
    std::string value;
};

enum class Method { get, head };

// The method's name as sent on the request line.
const char* method_name(Method method);

struct Request {
    Method method = Method::get;
    std::string url;                // absolute http(s) address, already normalised
    std::vector<Header> headers;    // besides User-Agent, which the client sets
    bool accept_compressed = true;  // ask for gzip/deflate and unpack them
    // When set and true, the transfer (and any wait before a retry) stops as soon as possible and
    // fails with "cancelled".
    const std::atomic<bool>* cancel = nullptr;
};

struct Response {
    long status = 0;
    std::vector<Header> headers;  // of the final answer, in arrival order
    std::string final_url;        // the address the last redirect reached
    std::string body;             // filled only when no sink is given
    // When the request of the final answer went out, its connection made (after connecting and
    // any TLS handshake): about when the server met it.
    std::chrono::steady_clock::time_point sent{};

    // The first header with this name (ASCII case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
    // The announced body length (Content-Length), if any.
    std::optional<std::uint64_t> content_length() const;
};

class Signal;

// Receives the body of the final (non-redirect) answer as it arrives, on the engine's thread.
class BodySink {
  public:
    virtual ~BodySink() = default;
    // Called once when the final answer's status line and headers are in, before any body byte.
    // An error aborts the transfer and becomes the request's error.
    virtual Result<void> begin(const Response& head) = 0;
    // Asked before each piece of the body: when the sink cannot take `bytes` more yet, the signal
    // that tells it may now. The transfer then pauses until that signal is notified, and the
    // same piece comes again (with what came meanwhile: libcurl keeps what it had read, up to
    // 64 MiB unpacked). None by default.
    virtual const Signal* wait_before(std::size_t /*bytes*/) { return nullptr; }
    // Called for each piece of the body. An error aborts the transfer.
    virtual Result<void> write(std::string_view bytes) = 0;
    // The body of the last answer as far as the sink keeps it (the retries read the wait a 429
    // answer asks for from it); empty by default.
    virtual std::string_view kept() const { return {}; }
};

// How a client connects. The program keeps the defaults; tests route the requests to loopback
// servers and shorten the time-outs.
struct ClientSettings {
    // "host:port:connect-host:connect-port" entries: a request for host:port connects to the
    // other address instead.
    std::vector<std::string> connect_to;
    // Trust anchors (PEM) used instead of the system's.
    std::string ca_file;
    long connect_timeout_ms = 30'000;
    // A transfer receiving less than 1 KiB/s over this long counts as stalled.
    long stall_timeout_s = 60;
};

// Something that tasks and sinks on the engine wait for (room given back, a priority changed),
// told by Engine::notify from any thread. A task woken looks again at what it waits for: a wake
// may come without a change.
class Signal {};

// The run's transfers: one libcurl multi handle, driven by a thread of its own that waits on
// every transfer at once and is woken for new work and cancels. It keeps the connections (at most
// 64 idle ones, the oldest going first), the DNS answers and the TLS sessions of every client made
// with it; clients with different settings (connect_to, ca_file) never share a connection. Made
// once per run, after GlobalInit, and gone after the last client made with it.
//
// Its thread also runs tasks (platform/task.hpp): a task given to `run` and every task it awaits
// go on only on the engine's thread, one at a time, between the turns of its loop; what they wait
// for (a time, a signal, a cancel flag) the loop watches with the transfers, its wait for the
// network ending at the next time a task waits for. A task must never block: it awaits.
class Engine {
  public:
    using Clock = std::chrono::steady_clock;

    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // To be called after setting the `cancel` flag of a request in flight or of a task's wait: its
    // transfer stops, and the wait ends, at once, whatever they wait for. (A flag set without it
    // is seen at the loop's next turn, for a transfer when data moves or at its next timer, within
    // about a second.)
    void recheck_cancels();

    // Runs `task` on the engine's thread and waits for its end: its result, or what it threw,
    // thrown again here. Not from the engine's thread; every task ends before the engine goes.
    template <typename T>
    T run(Task<T> task);

    // Starts `task` on the engine's thread and returns at once; its frame goes at its end. It must
    // catch what it may throw, and tell its starter of its end, who waits for that before what the
    // task uses (and the engine) goes.
    void start(Task<void> task);

    // Whether the calling thread is the engine's.
    bool on_loop() const;

    // How a task's wait ended.
    enum class Woken { time, signal, cancelled };
    class Wait;
    // To be awaited by a task on the engine: ends at `until` (none: never by the time), when
    // `signal` (may be null) is notified, or when `cancel` (may be null) is set, whichever comes
    // first; at once when `until` has passed or `cancel` is set.
    Wait wait(std::optional<Clock::time_point> until, const std::atomic<bool>* cancel = nullptr,
              const Signal* signal = nullptr);
    // Wakes every task then waiting for `signal`, on the engine's thread; from any thread.
    void notify(const Signal& signal);

  private:
    friend class Client;
    // Resumes the coroutine on the engine's thread at the loop's next turn; from any thread.
    void post(std::coroutine_handle<> handle);
    // Watches a wait of a task; on the engine's thread.
    void enlist(Wait& wait);

    struct Impl;  // libcurl's multi handle and the engine's thread
    std::unique_ptr<Impl> impl_;
};

class Engine::Wait {
  public:
    bool await_ready() {
        if (cancel_ != nullptr && cancel_->load()) {
            woken_ = Woken::cancelled;
            return true;
        }
        return until_ && *until_ <= Clock::now();
    }
    void await_suspend(std::coroutine_handle<> handle) {
        handle_ = handle;
        engine_->enlist(*this);
    }
    Woken await_resume() const { return woken_; }

  private:
    friend class Engine;
    Wait(Engine& engine, std::optional<Clock::time_point> until, const std::atomic<bool>* cancel,
         const Signal* signal)
        : engine_(&engine), until_(until), cancel_(cancel), signal_(signal) {}

    Engine* engine_;
    std::optional<Clock::time_point> until_;
    const std::atomic<bool>* cancel_;
    const Signal* signal_;
    std::coroutine_handle<> handle_;
    Woken woken_ = Woken::time;
};

inline Engine::Wait Engine::wait(std::optional<Clock::time_point> until,
                                 const std::atomic<bool>* cancel, const Signal* signal) {
    return Wait(*this, until, cancel, signal);
}

namespace engine_detail {

// What the thread that runs a task waits on until the engine's thread has ended it.
class Latch {
  public:
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();  // under the lock: the waiter may free the latch once it sees it
    }
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// What a task given to Engine::run ended with: its result, or what it threw.
template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr thrown;
    T take() { return std::move(*value); }
};

template <>
struct Outcome<void> {
    bool value = false;
    std::exception_ptr thrown;
    void take() const {}
};

// Awaits `task`, keeps how it ended and opens the latch: the last it touches of what the running
// thread holds, which may go once the latch is open.
template <typename T>
Task<void> ended_into(Task<T> task, Outcome<T>* outcome, Latch* latch) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            outcome->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        outcome->thrown = std::current_exception();
    }
    latch->open();
}

// The outermost coroutine of a task given to Engine::start: it awaits the task, then its frame
// goes.
struct Detached {
    struct promise_type {
        Detached get_return_object() noexcept {
            return {std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

inline Detached detached(Task<void> task) {
    co_await std::move(task);
}

}  // namespace engine_detail

inline void Engine::start(Task<void> task) {
    post(engine_detail::detached(std::move(task)).handle);
}

template <typename T>
T Engine::run(Task<T> task) {
    engine_detail::Latch latch;
    engine_detail::Outcome<T> outcome;
    start(engine_detail::ended_into(std::move(task), &outcome, &latch));
    latch.wait();
    if (outcome.thrown) {
        std::rethrow_exception(outcome.thrown);
    }
    return outcome.take();
}

class Client {
  public:
    Client(Engine& engine, std::string user_agent, ClientSettings settings = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends one request, following redirects. On success the answer is returned whatever its
    // status. A failure to connect, a reset or stall, too many redirects, a scheme other than
    // http(s) and an error from the sink are errors; their text names the method and the address
    // (passwords written as "***") and the cause. Connection failures, resets and stalls are
    // ErrorKind::transient. `send_task` does it as a task on the engine's thread (the request and
    // the sink outlive it), `send` on the calling thread, waiting for its end (not from the
    // engine's thread). The sink is called on the engine's thread, as the body arrives.
    Result<Response> send(const Request& request, BodySink* sink = nullptr);
    Task<Result<Response>> send_task(const Request& request, BodySink* sink = nullptr);

    // The engine it sends through.
    Engine& engine() const;

  private:
    struct Impl;  // libcurl's easy handle
    std::unique_ptr<Impl> impl_;
};

// libcurl's process-wide set-up, for the program's whole run: created once, by the entry (or a
// test program's main), before any client and gone after the last one.
class GlobalInit {
  public:
    GlobalInit();
    ~GlobalInit();
    GlobalInit(const GlobalInit&) = delete;
    GlobalInit& operator=(const GlobalInit&) = delete;
};

// Tells whether a status code is worth retrying (408 and 5xx).
bool is_transient_status(long status);

}  // namespace morvane::platform::http
