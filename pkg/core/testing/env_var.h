#pragma once
// EnvVar sets (or, with nullptr, unsets) one environment variable for the
// life of the holder and puts back what was there before. The environment
// is the process's: only for tests that run no threads reading it meanwhile.
//
// Owned by one thread; not copyable.

#include <optional>
#include <string>

namespace core::testing {

class EnvVar {
 public:
  EnvVar(const char* name, const char* value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace core::testing
