#include "cmd/torvex-ide/flags.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "cmd/torvex-ide/user_dirs.h"
#include "pkg/core/gotext.h"
#include "pkg/driver/llm_driver.h"
#include "pkg/driver/model_name.h"

namespace ide {

void FlagSet::StringVar(std::string* target, const std::string& name, std::string def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Flag::kString, std::move(usage), std::move(def), target, nullptr, nullptr};
}

void FlagSet::IntVar(int64_t* target, const std::string& name, int64_t def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Flag::kInt, std::move(usage), std::to_string(def), nullptr, target, nullptr};
}

void FlagSet::BoolVar(bool* target, const std::string& name, bool def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Flag::kBool, std::move(usage), def ? "true" : "false", nullptr, nullptr, target};
}

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  std::string* p = &strings_.emplace_back();
  StringVar(p, name, std::move(def), std::move(usage));
  return p;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  int64_t* p = &ints_.emplace_back();
  IntVar(p, name, def, std::move(usage));
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  bool* p = &bools_.emplace_back();
  BoolVar(p, name, def, std::move(usage));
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
    if (p == 'x' || p == 'X')
      base = 16, s = s.substr(2), prefixed = true;
    else if (p == 'o' || p == 'O')
      base = 8, s = s.substr(2), prefixed = true;
    else if (p == 'b' || p == 'B')
      base = 2, s = s.substr(2), prefixed = true;
    else
      base = 8, s = s.substr(1), prefixed = true;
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
    case Flag::kString:
      *f.s = value;
      return true;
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
  // Flags may follow an argument that is none (the workspace given by
  // itself): every one is taken, none is dropped. "--" ends the flags.
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      positional_.push_back(a);
      continue;
    }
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
  positional_.insert(positional_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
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

namespace {

constexpr std::string_view kDrivers[] = {"gemini", "llm", "acp", "claude", "echo"};

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

}  // namespace

FlagSet::Outcome ParseCommandLine(const std::string& program, const std::vector<std::string>& args, Options& o,
                                  std::string& diagnostics) {
  FlagSet fs(program);
  fs.StringVar(&o.workspace, "workspace", ".", "Workspace directory to open in Torvex IDE");
  fs.StringVar(&o.driver, "driver", "llm", "Agent driver (gemini, llm, acp, claude, echo)");
  fs.StringVar(&o.geminiProject, "gemini-project", envOr("TORVEX_GEMINI_PROJECT", envOr("GOOGLE_CLOUD_PROJECT", "")),
               "Google Cloud project for Gemini on Vertex AI (gemini driver; credentials come from ADC)");
  fs.StringVar(&o.geminiLocation, "gemini-location", envOr("TORVEX_GEMINI_LOCATION", "global"),
               "Vertex AI location for the gemini driver");
  fs.StringVar(&o.geminiSimulate, "gemini-simulate", "",
               "Demo/UI checks only: scripted Gemini with no network or credentials (quota | notfound | slow | "
               "signin | code)");
  fs.StringVar(&o.geminiServiceAccount, "gemini-service-account", envOr("TORVEX_GEMINI_SA", ""),
               "Service account ADC impersonates (only used to word the sign-in action)");
  fs.StringVar(&o.cliPath, "cli-path", "claude",
               "Agent program: -driver claude runs it with --print for each turn; -driver acp runs it with --acp "
               "(the default, claude, then means grok --acp)");
  fs.StringVar(&o.llmURL, "llm-url", "", "Chat Completions endpoint URL for llm driver");
  const std::string envModel = envOr("TORVEX_LLM_MODEL", "");
  fs.StringVar(&o.llmModel, "llm-model", envModel.empty() ? std::string(driver::kDefaultLLMModel) : envModel,
               "Model the llm and claude drivers ask for: the default agent's, and new agents', until one is chosen "
               "in the window's model panel (kept in -settings); $TORVEX_LLM_MODEL sets the default");
  fs.IntVar(&o.port, "port", 0, "HTTP port (0 picks an available port automatically)");
  fs.BoolVar(&o.noOpen, "no-open", false, "Do not auto-launch the desktop window");
  fs.StringVar(&o.tokenFile, "token-file", "",
               "Write the session token here (0600) for scripts; off by default. Warning: an approved test or build "
               "runs as you and can read this file, then call the approvals API as you. Only use it for scripts and "
               "test rigs (the window signs in with a one-time launch code and needs no file)");
  fs.StringVar(&o.user, "user", "",
               "Display name for the signed-in operator (default: $TORVEX_USER, then the OS account's full name)");
  fs.StringVar(&o.gitEmail, "git-email", envOr("TORVEX_GIT_EMAIL", ""),
               "Email for commits made from the UI when the workspace repo has no user.email");
  fs.StringVar(&o.settings, "settings", defaultSettingsPath(), "Where UI preferences (torvex presence) persist");
  fs.StringVar(&o.jiraURL, "jira-mcp-url", "https://mcp.atlassian.com/v2/mcp",
               "Remote MCP server for the Issues rail (OAuth endpoints are discovered from it)");
  fs.StringVar(&o.connectionsDir, "connections-dir", defaultConnectionsDir(),
               "Where OAuth connections (Connect Jira) are kept: 0700 dir, 0600 files");
  fs.BoolVar(&o.installDesktop, "install-desktop", false,
             "Install a Linux .desktop entry under ~/.local/share/applications and exit");
  fs.BoolVar(&o.printVersion, "version", false, "Print the version (including the git SHA when stamped) and exit");
  auto outcome = fs.Parse(args, diagnostics);
  o.positional = fs.Args();
  if (outcome != FlagSet::Outcome::kOk) return outcome;
  // What the command line cannot mean is refused, never dropped or
  // guessed at: a misspelt driver would otherwise talk to a remote model.
  // A model name also reaches the agent program's command line: one that
  // would be read as an option, or that no endpoint serves, is refused too.
  if (o.llmModel.empty()) o.llmModel = envModel.empty() ? std::string(driver::kDefaultLLMModel) : envModel;
  std::string wrong;
  if (o.positional.size() > 1) {
    std::string names;
    for (const auto& p : o.positional) names += (names.empty() ? "" : ", ") + core::Quote(p);
    wrong = "more than one workspace given: " + names;
  } else if (!o.positional.empty() && o.workspace != ".") {
    wrong = fmt::format("the workspace is given twice: -workspace {} and {}", core::Quote(o.workspace),
                        core::Quote(o.positional.front()));
  } else if (std::find(std::begin(kDrivers), std::end(kDrivers), o.driver) == std::end(kDrivers)) {
    wrong = fmt::format("unknown -driver {} (want one of gemini, llm, acp, claude, echo)", core::Quote(o.driver));
  } else if (!o.geminiSimulate.empty() && o.driver != "gemini") {
    wrong = fmt::format("-gemini-simulate {} needs -driver gemini", core::Quote(o.geminiSimulate));
  } else if (!driver::ValidModelName(o.llmModel)) {
    // The variable's value is at fault when the flag did not replace it.
    const std::string from = o.llmModel == envModel ? "TORVEX_LLM_MODEL" : "flag -llm-model";
    wrong = fmt::format("invalid value {} for {}: {}", core::Quote(o.llmModel), from, driver::kModelNameRule);
  }
  if (wrong.empty()) return outcome;
  diagnostics = wrong + "\n" + fs.Usage();
  return FlagSet::Outcome::kError;
}

}  // namespace ide
