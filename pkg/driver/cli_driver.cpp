#include "pkg/driver/cli_driver.h"

#include <string_view>

#include "pkg/core/gotext.h"
#include "pkg/driver/internal/cli_hook.h"
#include "pkg/driver/model_name.h"
#include "pkg/mcp/client.h"
#include "pkg/skills/prompts.h"
#include "pkg/supervisor/cli_process.h"
#include "pkg/supervisor/stream.h"
#include "pkg/tools/agent_env.h"
#include "pkg/workspace/folder.h"

namespace driver {

namespace {

// hasFlag: some argument is name, or name followed by "=" and a value.
bool hasFlag(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args) {
    if (a == name || (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=')) return true;
  }
  return false;
}

std::string buildPrompt(const core::Context& ctx, const models::Bot& bot, const models::Message& message,
                        mcp::Manager* manager) {
  std::string prompt = bot.systemPrompt;
  if (bot.memory) prompt += skills::FormatMemoryPrompt(bot.memory);
  if (!bot.skills.empty()) prompt += skills::FormatSkillsPrompt(bot.skills);
  if (manager != nullptr && !bot.apps.empty()) {
    // May start the bot's apps and wait for a launch approval.
    if (auto tools = manager->ListToolsForBot(ctx, &bot); tools && !tools->empty()) {
      prompt += mcp::FormatMCPToolsPrompt(*tools);
    }
  }
  prompt += "\n\nUser Message:\n";
  prompt += message.content;
  return prompt;
}

TurnResult failed(core::Error err) { return TurnResult{std::nullopt, std::move(err)}; }

}  // namespace

core::json::Json PreToolUseDecision(const std::string& decision, const std::string& reason,
                                    const std::string& context) {
  core::json::Json out;
  out["hookSpecificOutput"] = {
      {"hookEventName", "PreToolUse"}, {"permissionDecision", decision}, {"permissionDecisionReason", reason}};
  if (!context.empty()) out["hookSpecificOutput"]["additionalContext"] = context;
  return out;
}

std::string HookCommandSummary(const std::string& toolName, const core::json::Json& toolInput) {
  if (toolInput.is_object()) {
    auto cmd = toolInput.find("command");
    if (cmd != toolInput.end() && cmd->is_string()) return cmd->get<std::string>();
  }
  if (toolInput.is_null() || toolInput.empty()) return toolName;
  return toolName + " " + supervisor::ToolInputJSON(toolInput);
}

TurnResult CLIDriver::ExecuteTurn(const core::Context& ctx, const models::Bot& bot, const models::Thread& thread,
                                  const models::Message& message, sse::Bus* bus, approvals::Broker* broker) {
  std::vector<std::string> args = Args;
  if (!hasFlag(args, "--output-format")) {
    args.push_back("--output-format");
    args.push_back("stream-json");
  }
  if (!hasFlag(args, "--verbose")) args.push_back("--verbose");
  if (hasFlag(args, "--settings")) {
    return failed(core::Errorf("refusing to run: --settings is reserved for Torvex's approval hook"));
  }
  // The model follows "--model" as an argument of its own; a name that
  // begins with "-" would be the program's next option instead (say a
  // "--settings=" of its own, past the approval hook).
  const bool passModel = !bot.model.model.empty() && !hasFlag(args, "--model");
  if (passModel && ReadAsOption(bot.model.model)) {
    return failed(core::Errorf("refusing to run: the model name {} begins with \"-\"", core::Quote(bot.model.model)));
  }
  std::string prompt = buildPrompt(ctx, bot, message, MCP);

  // Declared before the process: the process group is stopped and reaped
  // first, then the hook goes, so a hook call still in flight is refused.
  auto hook = internal::ApprovalHook::Prepare(ctx, bot, thread, bus, broker);
  if (!hook) return failed(std::move(hook).error());
  args.push_back("--settings");
  args.push_back((*hook)->SettingsPath());
  if (passModel) {
    args.push_back("--model");
    args.push_back(bot.model.model);
  }
  // The prompt goes on standard input, where the program reads it when no
  // prompt argument follows: on the command line every local user could
  // read it (memory notes, facts, the message) while the turn runs, and
  // one argument may not exceed 128 KiB.
  args.push_back("--");

  auto proc =
      supervisor::CLIProcess::Spawn(ctx, BinaryPath, args, workspace::FolderOf(ctx, bot.cwd.empty() ? "." : bot.cwd),
                                    tools::WithoutTorvexTokens(), std::move(prompt), kCLITurnTimeout);
  if (!proc) return failed(core::WithPrefix(std::move(proc).error(), "failed to spawn agent CLI"));

  std::string reply;
  auto read = supervisor::StreamNDJSON(ctx, (*proc)->Stdout(), [&](models::RuntimeEvent ev) {
    ev.threadId = thread.id;
    // The program's own approval events are not ours: the hook makes them.
    if (ev.type == "request.opened" || ev.type == "request.resolved") return;
    // The program tells what it did after doing it: an approved write that
    // has landed is announced before the line that follows it.
    (*hook)->SettleWrites();
    reply += ev.delta;
    if (bus != nullptr) bus->BroadcastRuntimeEvent(std::move(ev));
  });
  // Also when the turn was stopped: what was written is on disk.
  (*hook)->SettleWrites();
  if (auto e = ctx.Err()) return failed(*e);
  if (!read) return failed(core::WithPrefix(std::move(read).error(), "error reading agent stream"));

  auto exit = (*proc)->Wait();
  (*hook)->SettleWrites();
  if (!exit) {
    if (auto e = ctx.Err()) return failed(*e);
    std::string errText((*proc)->Stderr());
    auto first = errText.find_first_not_of(" \t\r\n\v\f");
    auto last = errText.find_last_not_of(" \t\r\n\v\f");
    if (first != std::string::npos) {
      return failed(core::Wrapf(exit.error(), "agent process exited with error ({}): {}", exit.error().Text(),
                                errText.substr(first, last - first + 1)));
    }
    return failed(core::WithPrefix(exit.error(), "agent process exited with error"));
  }
  models::Message out;
  out.content = std::move(reply);
  return TurnResult{std::move(out), std::nullopt};
}

}  // namespace driver
