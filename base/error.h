// Errors as values: a refusal carries the HTTP status the user sees; anything else is a 500.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace groovance {

struct Error {
    int status = 0;  // 0: not a refusal, answered 500 and logged
    std::string message;

    [[nodiscard]] bool refusal() const { return status != 0; }
};

template <class T = void>
using Result = std::expected<T, Error>;

// A refusal meant for the user: its status and its words reach the caller.
[[nodiscard]] inline std::unexpected<Error> fail(int status, std::string message) {
    return std::unexpected(Error{.status = status, .message = std::move(message)});
}

// Any other failure: answered 500 with its message, and logged.
[[nodiscard]] inline std::unexpected<Error> failure(std::string message) {
    return std::unexpected(Error{.status = 0, .message = std::move(message)});
}

// Prefixes an error's message as "context: cause", keeping its status.
[[nodiscard]] inline Error wrap(std::string_view context, Error e) {
    e.message = std::string(context) + ": " + e.message;
    return e;
}

namespace detail {
template <class T>
T take(std::expected<T, Error>&& r) { return std::move(*r); }
inline void take(std::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace groovance

// Propagates an error out of the enclosing function; yields the value otherwise.
#define TRY(expr)                                                   \
    ({                                                              \
        auto try_result_ = (expr);                                  \
        if (!try_result_) return std::unexpected(std::move(try_result_.error())); \
        ::groovance::detail::take(std::move(try_result_));          \
    })
