#include "pkg/acp/bridge.h"

#include <fmt/format.h>

#include "pkg/approvals/ask.h"
#include "pkg/approvals/risk_policy.h"
#include "pkg/approvals/tool_names.h"
#include "pkg/core/ids.h"
#include "pkg/workspace/folder.h"

namespace acp {

namespace {

const PermissionOption* pick(const std::vector<PermissionOption>& options, std::string_view first,
                             std::string_view second) {
  for (const auto& o : options) {
    if (o.kind == first) return &o;
  }
  for (const auto& o : options) {
    if (o.kind == second) return &o;
  }
  return nullptr;
}

const PermissionOption* pickAllow(const std::vector<PermissionOption>& o) {
  return pick(o, "allow_once", "allow_always");
}
const PermissionOption* pickReject(const std::vector<PermissionOption>& o) {
  return pick(o, "reject_once", "reject_always");
}

RequestPermissionResponse answerWith(const PermissionOption* o) {
  if (o == nullptr) return {{"cancelled", ""}};
  return {{"selected", o->optionId}};
}

// Who decided, in the resolved event: the decision's source, except that a
// request cut short (time-out, the turn's end) reads "timeout".
std::string sourceOf(const approvals::Answer& a) {
  if ((a.outcome == approvals::Outcome::kApproved || a.outcome == approvals::Outcome::kDenied) &&
      !a.resolution.source.empty()) {
    return a.resolution.source;
  }
  return "timeout";
}

}  // namespace

std::string ApprovalBridge::provider() const { return Bot != nullptr ? Bot->model.model : ""; }

void ApprovalBridge::emitResolved(std::string_view behavior, std::string_view source) const {
  if (Bus == nullptr) return;
  models::RuntimeEvent e = models::NewEvent("request.resolved");
  e.provider = provider();
  e.threadId = Thread != nullptr ? Thread->id : "";
  e.turnId = TurnID;
  e.summary = fmt::format("{} ({})", behavior, source);
  Bus->BroadcastRuntimeEvent(std::move(e));
}

RequestPermissionResponse ApprovalBridge::HandlePermission(const core::Context& ctx,
                                                           const RequestPermissionRequest& req) const {
  const ToolCallSummary& call = req.toolCall;
  std::string tool = !call.kind.empty() ? call.kind : !call.title.empty() ? call.title : "acp_tool";
  std::string summary = extractToolSummary(call.toolCallId, call.title, call.rawInput);

  // The agent names what it reads in its input and in the call's
  // locations: a read elsewhere than the workspace is the person's to allow.
  std::vector<std::string> places;
  for (const auto& l : call.locations) places.push_back(l.path);
  const bool asks =
      approvals::CheckToolUse(Bot, tool, summary, workspace::FolderOf(ctx, Bot != nullptr ? Bot->cwd : ""),
                              call.rawInput, places)
          .needsApproval;
  const PermissionOption* allow = pickAllow(req.options);
  if (!asks && allow != nullptr) return answerWith(allow);
  if (Approvals == nullptr) return answerWith(pickReject(req.options));

  std::string safe = SafeID(call.toolCallId);
  // What a shell kind runs is its input's command, not the summary that
  // puts the agent's title before it: the policies read the command text.
  std::string command = summary;
  if (approvals::IsShellTool(tool) && call.rawInput.is_object()) {
    auto it = call.rawInput.find("command");
    if (it != call.rawInput.end() && it->is_string() && !it->get<std::string>().empty()) {
      command = it->get<std::string>();
    }
  }
  auto answer = ask(ctx,
                    safe.empty() ? fmt::format("acp_perm_{}", core::UniqueNanos())
                                 : fmt::format("acp_perm_{}_{}", safe, core::UniqueNanos()),
                    tool, summary, command);
  if (!answer) return answerWith(pickReject(req.options));
  if (answer->Approved()) {
    emitResolved("allow", sourceOf(*answer));
    if (allow != nullptr) return answerWith(allow);
    if (!req.options.empty()) return answerWith(&req.options.front());
    return answerWith(nullptr);
  }
  emitResolved("deny", sourceOf(*answer));
  return answerWith(pickReject(req.options));
}

core::Result<approvals::Answer> ApprovalBridge::ask(const core::Context& ctx, std::string requestId,
                                                    const std::string& tool, const std::string& summary,
                                                    const std::string& command) const {
  models::ApprovalRequest ar;
  ar.requestId = std::move(requestId);
  ar.threadId = Thread != nullptr ? Thread->id : "";
  ar.botId = Bot != nullptr ? Bot->id : "";
  ar.requestType = "permission";
  ar.tool = tool;
  ar.summary = summary;
  ar.command = models::ShellCommand{command, Bot != nullptr ? Bot->cwd : ""};

  approvals::AskOptions opts;
  opts.bus = Bus;
  opts.provider = provider();
  opts.turnId = TurnID;
  opts.bot = Bot;
  auto answer = approvals::Ask(ctx, *Approvals, ar, opts);
  return answer;
}

core::Result<std::string> ApprovalBridge::Gate(const core::Context& ctx, const std::string& tool,
                                               const std::string& summary) const {
  if (Approvals == nullptr) return core::Failf("{} denied: no approval broker configured", tool);
  std::string requestId = fmt::format("acp_write_{}", core::UniqueNanos());
  auto answer = ask(ctx, requestId, tool, summary, summary);
  if (!answer) return core::Fail(core::Wrapf(answer.error(), "{} denied: {}", tool, answer.error().Text()));
  if (answer->Approved()) {
    emitResolved("allow", sourceOf(*answer));
    return requestId;
  }
  emitResolved("deny", sourceOf(*answer));
  if (answer->cause) return core::Fail(core::Wrapf(*answer->cause, "{} denied: {}", tool, answer->cause->Text()));
  return core::Failf("{} denied by operator{}", tool, approvals::NoteForAgent(answer->resolution));
}

std::string extractToolSummary(const std::string& toolCallId, const std::string& title, const Json& rawInput) {
  std::vector<std::string> parts;
  if (!title.empty()) parts.push_back(title);
  if (!rawInput.is_null()) {
    if (rawInput.is_object()) {
      for (const char* key : {"command", "cmd", "path", "file_path"}) {
        auto it = rawInput.find(key);
        if (it != rawInput.end() && it->is_string() && !it->get<std::string>().empty()) {
          parts.push_back(it->get<std::string>());
        }
      }
    }
    if (parts.empty()) parts.push_back(core::json::ToWire(rawInput));
  }
  if (parts.empty()) return toolCallId;
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ": ";
    out += parts[i];
  }
  return out;
}

std::optional<models::RuntimeEvent> MapSessionUpdateToRuntimeEvent(const std::string& threadId,
                                                                   const std::string& turnId,
                                                                   const std::string& provider,
                                                                   const SessionNotification* n) {
  if (n == nullptr) return std::nullopt;
  const SessionUpdate& u = n->update;
  models::RuntimeEvent e = models::NewEvent("");
  e.provider = provider;
  e.threadId = threadId;
  e.turnId = turnId;
  if (u.sessionUpdate == "agent_message_chunk" || u.sessionUpdate == "agent_thought_chunk") {
    if (!u.content) return std::nullopt;
    e.type = "content.delta";
    e.streamKind = u.sessionUpdate == "agent_message_chunk" ? "assistant_text" : "reasoning_text";
    e.delta = u.content->text;
    return e;
  }
  if (u.sessionUpdate == "tool_call") {
    e.type = "item.started";
    e.itemId = u.toolCallId;
    e.itemType = "tool";
    e.summary = u.title;
    return e;
  }
  if (u.sessionUpdate == "tool_call_update") {
    if (u.status != "completed" && u.status != "failed") return std::nullopt;
    e.type = "item.completed";
    e.itemId = u.toolCallId;
    e.itemType = "tool";
    e.summary = u.title;
    e.ok = u.status == "completed";
    return e;
  }
  if (u.sessionUpdate == "plan") {
    e.type = "item.started";
    e.itemType = "plan";
    e.summary = fmt::format("Plan updated ({} steps)", u.entries.size());
    return e;
  }
  return std::nullopt;
}

std::string SafeID(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() >= 64) break;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (ok) out.push_back(c);
  }
  return out;
}

}  // namespace acp
