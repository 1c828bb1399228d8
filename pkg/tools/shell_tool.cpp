#include "pkg/tools/shell_tool.h"

#include <algorithm>
#include <chrono>

#include "pkg/approvals/command_class.h"
#include "pkg/platform/process.h"
#include "pkg/tools/agent_env.h"
#include "pkg/tools/internal/schema.h"
#include "pkg/workspace/spawn.h"

namespace tools {

namespace {

constexpr size_t kMaxOutput = 65536;

struct ShellArgs {
  std::string command;
  int64_t timeout_seconds = 0;
};
constexpr auto JsonFields(const ShellArgs*) {
  using core::json::Field;
  return std::make_tuple(Field("command", &ShellArgs::command), Field("timeout_seconds", &ShellArgs::timeout_seconds));
}

CallOutcome failed(core::Error err) {
  CallOutcome out;
  out.err = std::move(err);
  return out;
}

}  // namespace

namespace internal {

std::chrono::seconds shellTimeLimit(int64_t timeoutSeconds) {
  return std::chrono::seconds(timeoutSeconds <= 0 ? 30 : std::min<int64_t>(timeoutSeconds, 120));
}

size_t limitedBuffer::Write(std::string_view bytes) {
  size_t room = max_ - std::min(max_, buf_.size());
  if (bytes.size() > room) truncated_ = true;
  buf_.append(bytes.substr(0, room));
  return bytes.size();
}

std::string limitedBuffer::String() const {
  if (!truncated_) return buf_;
  return buf_ + "\n...[output truncated at 64KiB]";
}

}  // namespace internal

ToolSpec ShellTool::Spec() const {
  return {"bash", "Execute a shell command inside the workspace directory.",
          internal::ObjectSchema({{"command", "string", ""}, {"timeout_seconds", "integer", ""}}, {"command"})};
}

core::Result<ToolResult> ShellTool::Execute(const core::Context& ctx, std::string_view args) {
  CallOutcome out = ExecuteCall(ctx, args);
  if (out.err) return core::Fail(*out.err);
  return std::move(*out.result);
}

CallOutcome ShellTool::ExecuteCall(const core::Context& ctx, std::string_view args) {
  auto decoded = core::json::Unmarshal<ShellArgs>(args);
  if (!decoded) return failed(core::WithPrefix(decoded.error(), "bash invalid args"));
  const ShellArgs& a = *decoded;
  if (a.command.empty()) return failed(core::Error("bash: command is required"));
  if (std::string refusal = approvals::ExecFlag(a.command); !refusal.empty()) {
    return CallOutcome{ToolResult{refusal, std::nullopt, "", true}, core::Error(refusal), false};
  }

  auto [runCtx, cancel] = core::WithTimeout(ctx, internal::shellTimeLimit(a.timeout_seconds));

  platform::ProcessOptions opts;
  opts.argv = {"sh", "-c", a.command};
  opts.env = AgentEnv();
  opts.mergeStderr = true;
  internal::limitedBuffer buf(kMaxOutput);
  auto status = workspace::RunIn(runCtx, Root, opts, [&](std::string_view bytes) { buf.Write(bytes); }, nullptr);
  cancel();

  std::string text = buf.String();
  std::string failure;
  if (!status) {
    failure = status.error().Text();
  } else if (!status->Success()) {
    failure = status->Text();
  }
  ToolResult res;
  if (failure.empty()) {
    res.output = std::move(text);
  } else {
    if (text.empty()) text = failure;
    res.output = text + "\n[exit error: " + failure + "]";
    res.isError = true;
  }
  return CallOutcome{std::move(res), std::nullopt, false};
}

}  // namespace tools
