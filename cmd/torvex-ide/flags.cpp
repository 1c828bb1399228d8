#include "cmd/torvex-ide/flags.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

#include "pkg/core/gotext.h"

namespace ide {

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  Flag f{Flag::kString, std::move(usage), def, std::make_unique<std::string>(def), nullptr, nullptr};
  auto* p = f.s.get();
  flags_[name] = std::move(f);
  return p;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  Flag f{Flag::kInt, std::move(usage), std::to_string(def), nullptr, std::make_unique<int64_t>(def), nullptr};
  auto* p = f.i.get();
  flags_[name] = std::move(f);
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Flag f{Flag::kBool, std::move(usage), def ? "true" : "false", nullptr, nullptr, std::make_unique<bool>(def)};
  auto* p = f.b.get();
  flags_[name] = std::move(f);
  return p;
}

namespace {

bool parseBool(const std::string& v, bool& out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (v == t) return out = true, true;
  }
  for (const char* f : kFalse) {
    if (v == f) return out = false, true;
  }
  return false;
}

// strconv.ParseInt(s, 0, 64): optional sign, 0x/0o/0b/0 prefixes, underscores only with a prefix.
bool parseInt(const std::string& v, int64_t& out) {
  if (v.empty()) return false;
  std::string s = v;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s = s.substr(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16, s = s.substr(2), prefixed = true;
    else if (p == 'o' || p == 'O') base = 8, s = s.substr(2), prefixed = true;
    else if (p == 'b' || p == 'B') base = 2, s = s.substr(2), prefixed = true;
    else base = 8, s = s.substr(1), prefixed = true;
  }
  std::string digits;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '_') {
      if (!prefixed) return false;
      continue;
    }
    digits += s[i];
  }
  if (digits.empty()) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long u = std::strtoull(digits.c_str(), &end, base);
  if (errno != 0 || end == nullptr || *end != '\0' || digits[0] == '-' || digits[0] == '+') return false;
  if (neg) {
    if (u > 9223372036854775808ULL) return false;
    out = u == 9223372036854775808ULL ? INT64_MIN : -static_cast<int64_t>(u);
  } else {
    if (u > 9223372036854775807ULL) return false;
    out = static_cast<int64_t>(u);
  }
  return true;
}

}  // namespace

bool FlagSet::set(Flag& f, const std::string& name, const std::string& value, std::string& err) {
  switch (f.kind) {
    case Flag::kString: *f.s = value; return true;
    case Flag::kInt:
      if (!parseInt(value, *f.i)) {
        err = fmt::format("invalid value {} for flag -{}: parse error", core::Quote(value), name);
        return false;
      }
      return true;
    case Flag::kBool:
      if (!parseBool(value, *f.b)) {
        err = fmt::format("invalid boolean value {} for -{}: parse error", core::Quote(value), name);
        return false;
      }
      return true;
  }
  return false;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string& diag) {
  positional_.clear();
  size_t i = 0;
  auto fail = [&](const std::string& msg) {
    diag = msg + "\n" + Usage();
    return Outcome::kError;
  };
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        diag = Usage();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    std::string err;
    if (f.kind == Flag::kBool) {
      if (!set(f, name, hasValue ? value : "true", err)) return fail(err);
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (!set(f, name, value, err)) return fail(err);
  }
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.kind == Flag::kString) line += " string";
    if (f.kind == Flag::kInt) line += " int";
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f.usage;
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) usage.replace(p, 1, "\n    \t");
    line += usage;
    bool zero = (f.kind == Flag::kString && f.defText.empty()) || (f.kind == Flag::kInt && f.defText == "0") ||
                (f.kind == Flag::kBool && f.defText == "false");
    if (!zero) {
      line += f.kind == Flag::kString ? fmt::format(" (default {})", core::Quote(f.defText))
                                      : fmt::format(" (default {})", f.defText);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace ide
