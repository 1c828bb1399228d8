#pragma once
// Error values: an exact text, an optional wrapped cause and an optional
// sentinel identity, in the manner of Go's errors with %w.
//
// Sentinels are package-level values that callers compare by identity with
// core::Is, never by text. Wrapping keeps the cause reachable, so
// Is(Wrapf(ErrNotFound, "{}: bot {}", ...), ErrNotFound) holds.
//
// Error is a cheap value type (shared immutable state); thread-safe to copy.

#include <any>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace core {

class Error;
template <class T>
Error WithDetail(std::string text, T detail, const Error* cause = nullptr);
template <class T>
const T* As(const Error& err);

class Error {
 public:
  // An error with the given text and no cause or identity.
  explicit Error(std::string text);

  // The complete text, the cause's text included where the wrapper put it.
  const std::string& Text() const { return state_->text; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return state_->cause.get(); }

  // NewSentinel makes an error with an identity of its own. Declare each
  // sentinel once, e.g. `inline const core::Error ErrNotFound =
  // core::NewSentinel("resource not found");`.
  friend Error NewSentinel(std::string text);
  friend Error Wrap(Error cause, std::string text);
  friend bool Is(const Error& err, const Error& target);
  template <class T>
  friend Error WithDetail(std::string text, T detail, const Error* cause);
  template <class T>
  friend const T* As(const Error& err);

 private:
  struct State {
    std::string text;
    std::shared_ptr<const Error> cause;
    bool sentinel = false;  // a sentinel's identity is the address of its shared state
    std::any detail;        // a typed record callers find with As<T>; empty for most errors
  };
  explicit Error(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

Error NewSentinel(std::string text);

// Wrap returns an error whose text is `text` (the caller writes the whole
// text, usually including cause.Text()) and whose cause is `cause`.
Error Wrap(Error cause, std::string text);

// Wrapf formats the text with fmt and wraps `cause`, like Go's
// fmt.Errorf("...%w...", cause): the caller places cause.Text() in the
// arguments where %w would stand.
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

// WithPrefix is the common "prefix: %w" form.
inline Error WithPrefix(Error cause, std::string_view prefix) {
  std::string text = fmt::format("{}: {}", prefix, cause.Text());
  return Wrap(std::move(cause), std::move(text));
}

// Errorf makes a plain error from a format.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Is reports whether err, or any error in its cause chain, is the sentinel
// target (same identity). A target without identity never matches.
bool Is(const Error& err, const Error& target);

// WithDetail makes an error that carries a typed record beside its text
// (Go's custom error types): a service's status code and message, a
// classified failure. cause, when given, is wrapped as by Wrap.
template <class T>
Error WithDetail(std::string text, T detail, const Error* cause) {
  auto state = std::make_shared<Error::State>();
  state->text = std::move(text);
  if (cause != nullptr) state->cause = std::make_shared<const Error>(*cause);
  state->detail = std::move(detail);
  return Error(std::shared_ptr<const Error::State>(std::move(state)));
}

// As finds the nearest error in err's cause chain (err itself first) whose
// record is a T, like Go's errors.As, and answers that record, or nullptr.
// The record lives as long as any copy of the error that holds it.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* v = std::any_cast<T>(&e->state_->detail)) return v;
  }
  return nullptr;
}

}  // namespace core
