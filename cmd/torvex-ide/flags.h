#pragma once
// A command-line parser with the rules of Go's flag package: one or two
// leading dashes; "-name=value" or "-name value", except that a boolean is
// set by its bare name and takes a value only after "="; parsing stops at
// the first argument that is not a flag (or after "--"), and the rest are
// positional.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ide {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each returns a pointer that Parse fills; the pointer stays valid for
  // the FlagSet's life.
  std::string* String(const std::string& name, std::string def, std::string usage);
  int64_t* Int(const std::string& name, int64_t def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parse reads args (without the program name). On kError the message and
  // the usage text have been written to `diagnostics`; on kHelp the usage.
  Outcome Parse(const std::vector<std::string>& args, std::string& diagnostics);
  const std::vector<std::string>& Args() const { return positional_; }
  std::string Usage() const;

 private:
  struct Flag {
    enum Kind { kString, kInt, kBool } kind;
    std::string usage;
    std::string defText;
    std::unique_ptr<std::string> s;
    std::unique_ptr<int64_t> i;
    std::unique_ptr<bool> b;
  };
  bool set(Flag& f, const std::string& name, const std::string& value, std::string& err);

  std::string program_;
  std::map<std::string, Flag> flags_;  // sorted, as the usage lists them
  std::vector<std::string> positional_;
};

}  // namespace ide
