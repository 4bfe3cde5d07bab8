// Errors as values: every fallible operation of the program returns either its value or an error.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace morvane::platform {

// What a caller may do about a failure.
enum class ErrorKind {
    permanent,  // retrying the same request cannot help
    transient,  // a connection failure, reset, stall, 408 or 5xx: worth another try
    no_space,   // a write found the disk (or the user's quota) full
    refused     // a 429 stopped a request sent for someone else, who goes on with the rest of
                // its tries (see RetryPolicy::stop_at_refusal)
};

struct Error {
    std::string text;  // names the operation and its object, e.g. "GET https://host/x: ..."
    ErrorKind kind = ErrorKind::permanent;
};

// A value or an error, never both: the value can be read only when there is no error.
template <typename T>
class Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return *checked(std::get_if<0>(&state_)); }
    const T& value() const& { return *checked(std::get_if<0>(&state_)); }
    T&& value() && { return std::move(*checked(std::get_if<0>(&state_))); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return *checked(std::get_if<1>(&state_)); }
    Error& error() { return *checked(std::get_if<1>(&state_)); }

    // The value given to `next`, which returns a Result of its own; or this error.
    template <typename F>
    auto and_then(F&& next) && -> std::invoke_result_t<F, T&&> {
        if (!has_value()) {
            return std::move(error());
        }
        return std::forward<F>(next)(std::move(value()));
    }
    // The value `change` makes of the value; or this error.
    template <typename F>
    auto transform(F&& change) && -> Result<std::invoke_result_t<F, T&&>> {
        if (!has_value()) {
            return std::move(error());
        }
        return std::forward<F>(change)(std::move(value()));
    }

  private:
    template <typename P>
    static P* checked(P* pointer) {
        if (pointer == nullptr)
            std::abort();  // a caller read the side that is not there
        return pointer;
    }

    std::variant<T, Error> state_;
};

// Success or an error, for a step that gives nothing back: `Result<void>{}` is success.
template <>
class Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }

    const Error& error() const { return *checked(); }
    Error& error() { return *checked(); }

    // What `next` (taking nothing, returning a Result) gives; or this error.
    template <typename F>
    auto and_then(F&& next) && -> std::invoke_result_t<F> {
        if (failed_) {
            return std::move(error_);
        }
        return std::forward<F>(next)();
    }

  private:
    const Error* checked() const {
        if (!failed_)
            std::abort();  // a caller read an error that is not there
        return &error_;
    }
    Error* checked() {
        if (!failed_)
            std::abort();
        return &error_;
    }

    Error error_;
    bool failed_ = false;
};

inline Error make_error(std::string text, ErrorKind kind = ErrorKind::permanent) {
    return Error{std::move(text), kind};
}

}  // namespace morvane::platform
