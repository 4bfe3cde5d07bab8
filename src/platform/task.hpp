// A lazy coroutine: `Task<T>` starts when it is awaited and hands its result (or what it threw) to
// the one awaiting it, who goes on when it ends. A task that ends before it ever waits lets its
// caller go on without suspending, so that a loop awaiting such tasks does not grow the stack
// (symmetric transfer alone relies on a tail call that g++ makes only when optimising); one that
// ended after a wait hands over to its caller from its final suspension. Who runs the outermost
// task decides the thread, and all of a chain of tasks goes on on one thread at a time; the HTTP
// engine runs tasks on its own (http::Engine::run).
//
// A task's frame keeps its parameters: take them by value, or by reference only to what outlives
// the task for certain (the caller awaits it at once).
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace morvane::platform {

template <typename T>
class Task;

namespace task_detail {

// What every task's promise keeps: who awaits it, and what it threw.
struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::exception_ptr thrown;
    bool starting = false;     // being started by its caller, who has not suspended yet
    bool ended_early = false;  // it ended while starting

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <typename Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> done) noexcept {
            PromiseBase& promise = done.promise();
            if (promise.starting) {
                promise.ended_early = true;  // the caller goes on from its await
                return std::noop_coroutine();
            }
            return promise.continuation ? promise.continuation : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    void unhandled_exception() noexcept { thrown = std::current_exception(); }

    void rethrow() const {
        if (thrown) {
            std::rethrow_exception(thrown);
        }
    }
};

template <typename T>
struct Promise : PromiseBase {
    std::optional<T> value;

    Task<T> get_return_object() noexcept;
    template <typename U>
    void return_value(U&& result) {
        value.emplace(std::forward<U>(result));
    }
    T take() {
        rethrow();
        return std::move(*value);
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() const { rethrow(); }
};

}  // namespace task_detail

template <typename T = void>
class [[nodiscard]] Task {
  public:
    using promise_type = task_detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle handle) noexcept : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    // Awaiting it starts it; the awaiting coroutine goes on with its result when it ends.
    auto operator co_await() && noexcept {
        struct Awaiter {
            Handle handle;
            bool await_ready() const noexcept { return !handle || handle.done(); }
            // Runs the task until it waits or ends: ended, the caller goes on without suspending.
            bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
                auto& promise = handle.promise();
                promise.continuation = awaiting;
                promise.starting = true;
                handle.resume();
                promise.starting = false;
                return !promise.ended_early;
            }
            T await_resume() { return handle.promise().take(); }
        };
        return Awaiter{handle_};
    }

  private:
    void reset() {
        if (handle_) {
            handle_.destroy();
            handle_ = {};
        }
    }

    Handle handle_;
};

namespace task_detail {

template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}

inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

}  // namespace task_detail

}  // namespace morvane::platform
