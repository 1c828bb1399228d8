#pragma once
// Context carries cancellation, a deadline and request-scoped values across
// calls, like Go's context.Context. Pass it explicitly as the first argument
// of anything that blocks or does I/O; every wait must end when it is done.
//
// A Context is a cheap, thread-safe handle; copies refer to the same
// context. Background() is never done. A context derived with WithCancel,
// WithTimeout or WithDeadline is done when its cancel function is called,
// its deadline passes or its parent is done, whichever comes first; Err()
// then names why with ErrCanceled ("context canceled") or
// ErrDeadlineExceeded ("context deadline exceeded"), and stays so.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"

namespace core {

inline const Error ErrCanceled = NewSentinel("context canceled");
inline const Error ErrDeadlineExceeded = NewSentinel("context deadline exceeded");

using Clock = std::chrono::steady_clock;

namespace internal {
struct CancelCore;
struct ContextNode;
struct ContextAccess;
}  // namespace internal

class Context {
 public:
  // The background context: never done, no values, no deadline.
  Context();
  static Context Background() { return Context(); }

  // Err is nullopt while the context is live, else why it ended.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;
  // A stop token that is requested once the context is done. Never
  // requested (and stop_possible() false) for a context that cannot end.
  std::stop_token StopToken() const;
  // An eventfd that becomes readable once the context is done, for poll()
  // loops; -1 for a context that can never end. Owned by the context.
  int DoneFd() const;

  // Value finds the nearest value stored under key and of type T, or nullptr.
  template <class T>
  const T* Value(std::string_view key) const {
    const std::any* v = findValue(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // Sleep waits for d, or returns Err() early when the context ends first.
  Result<void> Sleep(std::chrono::nanoseconds d) const;

 private:
  friend struct internal::ContextAccess;
  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}
  const std::any* findValue(std::string_view key) const;

  std::shared_ptr<const internal::ContextNode> node_;
};

using CancelFunc = std::function<void()>;

// WithCancel derives a context that ends when cancel() is called (with
// ErrCanceled) or the parent ends (with the parent's error). cancel is
// idempotent and thread-safe.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// WithDeadline is WithCancel that also ends with ErrDeadlineExceeded at
// `deadline` (or at the parent's earlier deadline).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, Clock::now() + d);
}
// WithValue derives a context that carries value under key; it ends with its parent.
Context WithValue(const Context& parent, std::string key, std::any value);
// WithoutCancel keeps the parent's values but never ends, for work that must
// finish after the caller was stopped (storing a stopped turn's partial reply).
Context WithoutCancel(const Context& parent);

// Wait blocks on cv, with `lock` held on entry and exit, until cv is
// notified or ctx ends, and returns ctx's error once ctx has ended (before
// the wait too). Wake-ups may be spurious: the caller loops on its
// condition, which the thread-safety analysis then sees read under the lock:
//   core::UniqueLock lock(mu_);
//   while (!done_) TRY(core::Wait(ctx, cv_, lock));
Result<void> Wait(const Context& ctx, CondVar& cv, UniqueLock& lock);
// WaitUntil is Wait that also returns ErrDeadlineExceeded once `until` has
// passed.
Result<void> WaitUntil(const Context& ctx, CondVar& cv, UniqueLock& lock, Clock::time_point until);

}  // namespace core
