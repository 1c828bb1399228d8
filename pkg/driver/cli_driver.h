#pragma once
// CLIDriver runs each turn through an agent command-line program that
// prints its work as JSON lines (stream-json) and asks a hook before each
// tool use. Per turn it builds one prompt (the bot's system prompt, memory,
// skills, the tools of its connected MCP apps and the posted message; no
// earlier message of the thread), prepares a private approval hook (a
// loopback listener, a script that calls it with curl and a settings file
// that installs the script as the program's PreToolUse hook), starts the
// program once in its own process group, relays its output as runtime
// events and returns the text it produced. The prompt reaches the program
// on its standard input, never on its command line, which every local user
// can read.
//
// The program gets this process's environment without the program's own
// token variables: with the session token it could approve its own
// requests through the API. The hook's secret reaches curl from a header
// file in the turn's private folder, never on a command line.
//
// Configure the fields before the first turn; turns may then run at once
// from any number of threads (each has its own process, listener and
// folder).

#include <string>
#include <vector>

#include "pkg/core/json.h"
#include "pkg/driver/driver.h"
#include "pkg/mcp/manager.h"

namespace driver {

// How long one turn's program may run before its group is killed.
inline constexpr std::chrono::minutes kCLITurnTimeout{30};
// The hook script's own time-out for one approval round-trip, in seconds.
inline constexpr int kHookTimeoutSeconds = 330;

class CLIDriver final : public Driver {
 public:
  // The agent program; start-up sets -cli-path.
  std::string BinaryPath = "claude";
  // Arguments placed first on every command line; start-up sets "--print".
  std::vector<std::string> Args;
  // The MCP app manager whose tools the prompt lists; may be null. Not owned.
  mcp::Manager* MCP = nullptr;

  // The bot's model, when it has one and Args name none, follows "--model"
  // as the next argument.
  //
  // Errors of a turn: "refusing to run: --settings is reserved for Torvex's
  // approval hook", "refusing to run: the model name "<name>" begins with
  // "-"" (the program would read it as an option; nothing is started), the
  // hook's preparation errors ("approval hook requires curl on PATH: %w",
  // "failed to generate hook secret: %w", "failed to start approval hook
  // listener: %w", "failed to create hook directory: %w", "failed to write
  // hook script: %w", "failed to write settings file: %w"), "failed to
  // spawn agent CLI: %w", "error reading agent stream: %w", "agent process
  // exited with error (<status>): <error output>", "agent process exited
  // with error: %w", and ctx's error for a stopped turn (no partial reply).
  // On every path the process group is killed and reaped first, then the
  // hook is taken down and its folder removed.
  TurnResult ExecuteTurn(const core::Context& ctx, const models::Bot& bot, const models::Thread& thread,
                         const models::Message& message, sse::Bus* bus, approvals::Broker* broker) override;
};

// PreToolUseDecision is the hook's answer to the agent program:
// {"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":
// decision,"permissionDecisionReason":reason}}, and "additionalContext":
// context after the reason when context is not empty. The program shows an
// allowing reason to the person only; the context reaches its model.
core::json::Json PreToolUseDecision(const std::string& decision, const std::string& reason,
                                    const std::string& context = "");

// HookCommandSummary is the approval summary of a tool use: the input's
// `command` when it is a text (even empty); the tool name when the input
// is absent or has no keys; else the tool name, a blank and the input as
// compact JSON with sorted keys.
std::string HookCommandSummary(const std::string& toolName, const core::json::Json& toolInput);

}  // namespace driver
