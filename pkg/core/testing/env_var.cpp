/*
 * The constructor copies the old value before changing anything, so the destructor can tell a
 * variable that was unset from one that was empty.
 */
#include "pkg/core/testing/env_var.h"

#include <stdlib.h>

namespace core::testing {

EnvVar::EnvVar(const char* name, const char* value) : name_(name) {
  if (const char* old = ::getenv(name)) old_ = old;
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

EnvVar::~EnvVar() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace core::testing
