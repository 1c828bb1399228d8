#pragma once
// A command-line parser with the rules of Go's flag package: one or two
// leading dashes; "-name=value" or "-name value", except that a boolean is
// set by its bare name and takes a value only after "="; parsing stops at
// the first argument that is not a flag (or after "--"), and the rest are
// positional.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "cmd/torvex-ide/test_knobs.h"

namespace ide {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each sets *target to def now and has Parse fill it; target must
  // outlive Parse.
  void StringVar(std::string* target, const std::string& name, std::string def, std::string usage);
  void IntVar(int64_t* target, const std::string& name, int64_t def, std::string usage);
  void BoolVar(bool* target, const std::string& name, bool def, std::string usage);
  // The same over storage the FlagSet holds: the pointer stays valid for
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
    // Where Parse writes the value: the one of the flag's kind.
    std::string* s = nullptr;
    int64_t* i = nullptr;
    bool* b = nullptr;
  };
  bool set(Flag& f, const std::string& name, const std::string& value, std::string& err);

  std::string program_;
  std::map<std::string, Flag> flags_;  // sorted, as the usage lists them
  std::vector<std::string> positional_;
  // Storage of String, Int and Bool; a deque keeps every element in place.
  std::deque<std::string> strings_;
  std::deque<int64_t> ints_;
  std::deque<bool> bools_;
};

// Options is what the command line chose, with the defaults the
// environment gives.
struct Options {
  std::string workspace = ".";  // -workspace; absolute once start-up resolved it (resolveWorkspace)
  std::string driver;           // "llm" (and any unknown name), "echo", "gemini", "acp", "claude"
  std::string llmURL;
  // The model the Chat Completions and command-line agents ask for: the
  // default bot's, -llm-model, else TORVEX_LLM_MODEL, else
  // driver::kDefaultLLMModel; a valid driver::ValidModelName.
  std::string llmModel;
  std::string cliPath;  // the agent program of the "acp" and "claude" drivers
  // The Gemini driver's: project, location, simulated scenario ("": the
  // real service) and the service account named in its sign-in command.
  std::string geminiProject;
  std::string geminiLocation;
  std::string geminiSimulate;
  std::string geminiServiceAccount;
  int64_t port = 0;                     // 0 picks a free port; outside 0..65535 fails
  bool noOpen = false;                  // no window, no launch code
  std::string tokenFile;                // "" writes none
  std::string user;                     // the -user flag, before sessionUser's fallbacks
  std::string gitEmail;                 // commits from the window when the repository has no user.email
  std::string settings;                 // the settings file; the auto-approve mode's state file lives beside it
  std::string jiraURL;                  // the issues rail's remote Jira MCP server
  std::string connectionsDir;           // OAuth connection records; "" disables connecting Jira
  bool installDesktop = false;          // one-shot: write the desktop entry and end
  bool printVersion = false;            // one-shot: print the version line and end
  std::vector<std::string> positional;  // the arguments after the flags

  // Not flags. The version line; and the gateway's URL and token, read
  // (and the token removed from the environment) before any thread started.
  std::string version;
  std::string qarvoURL;
  std::string qarvoToken;
  // Not a flag either: llmModel is the choice the window kept in the
  // settings file, which start-up put in place of the flag's value.
  bool llmModelChosen = false;
  // Nor are the test build's knobs, which start-up reads once.
  TestKnobs testKnobs;
};

// ParseCommandLine defines the program's flags over o (their environment
// defaults read now, so a flag given always wins) and parses args, the
// arguments after the program name. Outcomes and diagnostics are
// FlagSet::Parse's, and kError also for a model name (-llm-model, else
// TORVEX_LLM_MODEL) that is not a valid one; program names the program in
// the usage text.
FlagSet::Outcome ParseCommandLine(const std::string& program, const std::vector<std::string>& args, Options& o,
                                  std::string& diagnostics);

}  // namespace ide
