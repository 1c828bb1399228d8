#include "pkg/core/long_wait.h"

namespace core {

namespace {
thread_local LongWaitHook* current = nullptr;
thread_local int depth = 0;
}  // namespace

LongWaitHook* SetLongWaitHook(LongWaitHook* hook) {
  LongWaitHook* previous = current;
  current = hook;
  return previous;
}

LongWait::LongWait() : hook_(depth++ == 0 ? current : nullptr) {
  if (hook_ != nullptr) hook_->BeginLongWait();
}

LongWait::~LongWait() {
  depth--;
  if (hook_ != nullptr) hook_->EndLongWait();
}

}  // namespace core
