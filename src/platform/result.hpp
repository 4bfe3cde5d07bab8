// Errors as values: every fallible operation of the program returns its result beside an error.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace morvane::platform {

// What a caller may do about a failure.
enum class ErrorKind {
    permanent,     // retrying the same request cannot help
    transient,     // a connection failure, reset, stall, 408 or 5xx: worth another try
    rate_limited,  // the server answered 429
    no_space       // a write found the disk (or the user's quota) full
};

struct Error {
    std::string text;  // names the operation and its object, e.g. "GET https://host/x: ..."
    ErrorKind kind = ErrorKind::permanent;
};

// A result beside an error. `value` is always usable: on failure it holds whatever could be
// made of the input (for decoded records, an empty or partly filled record).
template <typename T>
struct Result {
    T value{};
    std::optional<Error> error;

    bool ok() const { return !error.has_value(); }
};

inline Error make_error(std::string text, ErrorKind kind = ErrorKind::permanent) {
    return Error{std::move(text), kind};
}

}  // namespace morvane::platform
