#pragma once
// Result<T>: the value, or the core::Error that says why not. Propagate with
// TRY (yields the value or returns the error from the enclosing function,
// which must itself return a Result); MUST aborts with the error's text and
// is only for calls that cannot fail short of a programming error.
//
// TRY uses GNU statement expressions (g++ and clang); it nests and works for
// Result<void> and inside lambdas that return a Result.

#include <cstdio>
#include <cstdlib>
#include <expected>

#include "pkg/core/error.h"

namespace core {

// Result is must-use: a failure that nobody looks at is a failure reported
// as success. Where a caller truly cannot act on one, it logs it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

// Fail turns an Error into the unexpected side of any Result.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}

[[noreturn]] inline void Die(const Error& e, const char* expr, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: MUST(%s) failed: %s\n", file, line, expr, e.Text().c_str());
  std::abort();
}

}  // namespace core

#define CORE_CONCAT_INNER_(a, b) a##b
#define CORE_CONCAT_(a, b) CORE_CONCAT_INNER_(a, b)

#define TRY_IMPL_(r, ...)                                          \
  __extension__({                                                  \
    auto&& r = (__VA_ARGS__);                                      \
    if (!r.has_value()) [[unlikely]]                               \
      return std::unexpected<::core::Error>(std::move(r).error()); \
    *std::move(r);                                                 \
  })
#define TRY(...) TRY_IMPL_(CORE_CONCAT_(tryResult_, __COUNTER__), __VA_ARGS__)

#define MUST_IMPL_(r, ...)                                      \
  __extension__({                                               \
    auto&& r = (__VA_ARGS__);                                   \
    if (!r.has_value()) [[unlikely]]                            \
      ::core::Die(r.error(), #__VA_ARGS__, __FILE__, __LINE__); \
    *std::move(r);                                              \
  })
#define MUST(...) MUST_IMPL_(CORE_CONCAT_(mustResult_, __COUNTER__), __VA_ARGS__)
