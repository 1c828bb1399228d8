#include "pkg/core/error.h"

namespace core {

Error::Error(std::string text) : state_(std::make_shared<State>(State{std::move(text), nullptr, false, {}})) {}

Error NewSentinel(std::string text) {
  return Error(std::make_shared<const Error::State>(Error::State{std::move(text), nullptr, true, {}}));
}

Error Wrap(Error cause, std::string text) {
  return Error(std::make_shared<const Error::State>(
      Error::State{std::move(text), std::make_shared<const Error>(std::move(cause)), false, {}}));
}

bool Is(const Error& err, const Error& target) {
  if (!target.state_->sentinel) return false;
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->state_ == target.state_) return true;
  }
  return false;
}

}  // namespace core
