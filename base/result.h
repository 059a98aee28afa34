// result.h: errors as values. An Error is one sentence a user can act on plus the causes beneath it,
// outermost first; Result<T> is a [[nodiscard]] std::expected<T, Error>; TRY passes an error up.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

struct Error {
    std::string message;
    std::vector<std::string> causes;  // outermost first
    std::optional<long> code;         // a code callers branch on (SQLite result, HTTP status)

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(std::string msg, std::vector<std::string> chain) : message(std::move(msg)), causes(std::move(chain)) {}

    // The message, then each cause after ": ".
    std::string render() const;
    // This error as the cause of a new, outer message.
    Error wrapped(std::string outer) const;
    Error with_code(long c) && {
        code = c;
        return std::move(*this);
    }
};

inline Error fail(std::string message) { return Error(std::move(message)); }
inline Error fail(std::string message, const Error& cause) { return cause.wrapped(std::move(message)); }

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result(Error e) : std::expected<T, Error>(std::unexpect, std::move(e)) {}
    Result(std::unexpected<Error> e) : std::expected<T, Error>(std::move(e)) {}
};

template <>
class [[nodiscard]] Result<void> : public std::expected<void, Error> {
public:
    using std::expected<void, Error>::expected;
    Result() : std::expected<void, Error>() {}
    Result(Error e) : std::expected<void, Error>(std::unexpect, std::move(e)) {}
    Result(std::unexpected<Error> e) : std::expected<void, Error>(std::move(e)) {}
};

inline Result<void> ok() { return {}; }

// Wrap a failed result's error under an outer message; a success passes through.
template <class T>
Result<T> with_context(Result<T>&& r, std::string outer) {
    if (!r) return r.error().wrapped(std::move(outer));
    return std::move(r);
}

namespace detail {
template <class T>
T take_value(Result<T>&& r) { return std::move(*r); }
inline void take_value(Result<void>&&) {}
template <class T>
Error take_error(Result<T>&& r) { return std::move(r).error(); }
}  // namespace detail

}  // namespace base

// Evaluates a Result; on failure returns its error from the enclosing function, else yields the value.
#define TRY(expr)                                                            \
    ({                                                                       \
        auto brindlemoor_try_result_ = (expr);                               \
        if (!brindlemoor_try_result_)                                        \
            return ::base::detail::take_error(std::move(brindlemoor_try_result_)); \
        ::base::detail::take_value(std::move(brindlemoor_try_result_));     \
    })
