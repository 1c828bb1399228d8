#pragma once
// The shared records every subsystem exchanges: plain values, no behaviour.
// Members are named by their JSON keys; JsonFields lists each record's wire
// order and which members are left out when empty (see core/json.h).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/core/json.h"
#include "pkg/core/time.h"

namespace models {

using core::Time;
using core::json::Field;
using core::json::OmitEmpty;

// Fixed identifiers of the start-up defaults.
inline constexpr const char* kDefaultBotID = "bot_torvex_ide";
inline constexpr const char* kDefaultThreadID = "th_ide_main";

struct ModelSelection {
  std::string instanceId;
  std::string model;
  std::string effort;
  std::string variant;
};
constexpr auto JsonFields(const ModelSelection*) {
  using T = ModelSelection;
  return std::make_tuple(Field("instanceId", &T::instanceId), Field("model", &T::model),
                         OmitEmpty("effort", &T::effort), OmitEmpty("variant", &T::variant));
}

struct Skill {
  std::string name;
  std::string description;
  std::string instructions;
  bool enabled = false;
};
constexpr auto JsonFields(const Skill*) {
  using T = Skill;
  return std::make_tuple(Field("name", &T::name), Field("description", &T::description),
                         Field("instructions", &T::instructions), Field("enabled", &T::enabled));
}

struct BotMemory {
  std::vector<std::string> notes;
  std::vector<std::string> userFacts;
};
constexpr auto JsonFields(const BotMemory*) {
  using T = BotMemory;
  return std::make_tuple(OmitEmpty("notes", &T::notes), OmitEmpty("userFacts", &T::userFacts));
}

struct ConnectedApp {
  std::string name;
  std::string mcpUrl;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};
constexpr auto JsonFields(const ConnectedApp*) {
  using T = ConnectedApp;
  return std::make_tuple(Field("name", &T::name), OmitEmpty("mcpUrl", &T::mcpUrl), OmitEmpty("command", &T::command),
                         OmitEmpty("args", &T::args), OmitEmpty("env", &T::env));
}

struct Routine {
  std::string name;
  std::string instruction;
  std::string trigger;
  std::string scheduleCron;
  std::string scheduleText;
  std::string timezone;
  bool paused = false;
  std::vector<std::string> skills;
  std::string triggerDetails;
};
constexpr auto JsonFields(const Routine*) {
  using T = Routine;
  return std::make_tuple(Field("name", &T::name), Field("instruction", &T::instruction), Field("trigger", &T::trigger),
                         OmitEmpty("scheduleCron", &T::scheduleCron), OmitEmpty("scheduleText", &T::scheduleText),
                         OmitEmpty("timezone", &T::timezone), Field("paused", &T::paused),
                         OmitEmpty("skills", &T::skills), OmitEmpty("triggerDetails", &T::triggerDetails));
}

struct Bot {
  std::string id;
  std::string name;
  std::string color;
  std::string description;
  std::string systemPrompt;
  std::string cwd;
  ModelSelection model;
  std::string approvalMode;
  int64_t approvalTimeout = 0;  // seconds
  std::vector<Skill> skills;
  std::vector<Routine> routines;
  std::optional<BotMemory> memory;
  std::vector<ConnectedApp> apps;
  Time createdAt;
  Time updatedAt;
};
constexpr auto JsonFields(const Bot*) {
  using T = Bot;
  return std::make_tuple(Field("id", &T::id), Field("name", &T::name), Field("color", &T::color),
                         OmitEmpty("description", &T::description), Field("systemPrompt", &T::systemPrompt),
                         Field("cwd", &T::cwd), Field("model", &T::model), Field("approvalMode", &T::approvalMode),
                         OmitEmpty("approvalTimeout", &T::approvalTimeout), OmitEmpty("skills", &T::skills),
                         OmitEmpty("routines", &T::routines), OmitEmpty("memory", &T::memory),
                         OmitEmpty("apps", &T::apps), Field("createdAt", &T::createdAt),
                         Field("updatedAt", &T::updatedAt));
}

struct Thread {
  std::string id;
  std::string botId;
  std::string title;
  std::string activeLeafId;
  Time createdAt;
  Time updatedAt;
};
constexpr auto JsonFields(const Thread*) {
  using T = Thread;
  return std::make_tuple(Field("id", &T::id), Field("botId", &T::botId), Field("title", &T::title),
                         OmitEmpty("activeLeafId", &T::activeLeafId), Field("createdAt", &T::createdAt),
                         Field("updatedAt", &T::updatedAt));
}

struct Message {
  std::string id;
  std::string threadId;
  std::string role;
  std::string content;
  std::string sentInTurn;
  Time createdAt;
  std::string source;
  bool stopped = false;
};
constexpr auto JsonFields(const Message*) {
  using T = Message;
  return std::make_tuple(Field("id", &T::id), Field("threadId", &T::threadId), Field("role", &T::role),
                         Field("content", &T::content), OmitEmpty("sentInTurn", &T::sentInTurn),
                         Field("createdAt", &T::createdAt), OmitEmpty("source", &T::source),
                         OmitEmpty("stopped", &T::stopped));
}

struct AuditEntry {
  std::string id;
  std::string botId;
  std::string threadId;
  std::string action;
  std::string actor;
  std::string details;
  std::string evidenceHash;  // never filled
  Time createdAt;
};
constexpr auto JsonFields(const AuditEntry*) {
  using T = AuditEntry;
  return std::make_tuple(Field("id", &T::id), OmitEmpty("botId", &T::botId), OmitEmpty("threadId", &T::threadId),
                         Field("action", &T::action), Field("actor", &T::actor), OmitEmpty("details", &T::details),
                         OmitEmpty("evidenceHash", &T::evidenceHash), Field("createdAt", &T::createdAt));
}

struct TokenUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cachedInput = 0;
};
constexpr auto JsonFields(const TokenUsage*) {
  using T = TokenUsage;
  return std::make_tuple(Field("input", &T::input), Field("output", &T::output),
                         OmitEmpty("cachedInput", &T::cachedInput));
}

struct ShellCommand {
  std::string command;
  std::string cwd;
  // The commands a request runs one by one, each on its own (the checks);
  // `command` then joins them for whoever reads one text.
  std::vector<std::string> commands{};
};
constexpr auto JsonFields(const ShellCommand*) {
  using T = ShellCommand;
  return std::make_tuple(Field("command", &T::command), Field("cwd", &T::cwd), OmitEmpty("commands", &T::commands));
}

struct AskQuestion {
  std::string id;
  std::string question;
  std::vector<std::string> options;
};
constexpr auto JsonFields(const AskQuestion*) {
  using T = AskQuestion;
  return std::make_tuple(Field("id", &T::id), Field("question", &T::question), OmitEmpty("options", &T::options));
}

struct EditProposal {
  std::string path;
  bool isNew = false;
  std::string original;
  std::string modified;
  std::string unified;
  int64_t added = 0;
  int64_t removed = 0;
  std::string why;
};
constexpr auto JsonFields(const EditProposal*) {
  using T = EditProposal;
  return std::make_tuple(Field("path", &T::path), OmitEmpty("isNew", &T::isNew), Field("original", &T::original),
                         Field("modified", &T::modified), Field("unified", &T::unified), Field("added", &T::added),
                         Field("removed", &T::removed), OmitEmpty("why", &T::why));
}

struct ChangeSet {
  std::string title;
  std::string why;
  std::vector<EditProposal> files;
};
constexpr auto JsonFields(const ChangeSet*) {
  using T = ChangeSet;
  return std::make_tuple(Field("title", &T::title), OmitEmpty("why", &T::why), Field("files", &T::files));
}

struct HuntAsk {
  std::string category;
  std::string label;
  std::vector<std::string> files;
  int64_t more = 0;
};
constexpr auto JsonFields(const HuntAsk*) {
  using T = HuntAsk;
  return std::make_tuple(Field("category", &T::category), Field("label", &T::label), OmitEmpty("files", &T::files),
                         OmitEmpty("more", &T::more));
}

struct ApprovalRequest {
  std::string requestId;
  std::string threadId;
  std::string botId;
  std::string requestType;
  std::string tool;
  std::string summary;
  std::optional<ShellCommand> command;
  std::vector<AskQuestion> questions;  // never filled
  std::optional<EditProposal> edit;
  std::optional<ChangeSet> changeSet;
  Time createdAt;
  std::string autoApprover;  // JSON key "auto"
  std::optional<HuntAsk> hunt;
  // Who asked, when a person did through a route (the signed-in actor of
  // that request); empty for a request of an agent, which its bot made.
  std::string requestedBy;
};
constexpr auto JsonFields(const ApprovalRequest*) {
  using T = ApprovalRequest;
  return std::make_tuple(Field("requestId", &T::requestId), Field("threadId", &T::threadId), Field("botId", &T::botId),
                         Field("requestType", &T::requestType), Field("tool", &T::tool), Field("summary", &T::summary),
                         OmitEmpty("command", &T::command), OmitEmpty("questions", &T::questions),
                         OmitEmpty("edit", &T::edit), OmitEmpty("changeSet", &T::changeSet),
                         Field("createdAt", &T::createdAt), OmitEmpty("auto", &T::autoApprover),
                         OmitEmpty("hunt", &T::hunt), OmitEmpty("requestedBy", &T::requestedBy));
}

struct ApprovalResolution {
  std::string requestId;
  std::string behavior;
  std::string source;
  std::string answer;
};
constexpr auto JsonFields(const ApprovalResolution*) {
  using T = ApprovalResolution;
  return std::make_tuple(Field("requestId", &T::requestId), Field("behavior", &T::behavior),
                         Field("source", &T::source), OmitEmpty("answer", &T::answer));
}

// Allows reports whether a resolution is a yes: only the exact "allow" is.
inline bool Allows(const ApprovalResolution& r) { return r.behavior == "allow"; }

struct RuntimeEvent {
  std::string eventId;
  std::string provider;
  std::string providerInstanceId;
  std::string threadId;
  std::string turnId;
  std::string createdAt;  // event time: whole seconds, see core::EventTimeNow
  std::string type;
  std::string streamKind;
  std::string delta;
  std::string itemId;
  std::string itemType;
  std::string summary;
  std::optional<bool> ok;  // omitted when none; false is written
  std::string output;
  std::optional<TokenUsage> usage;
  std::string message;
  bool terminal = false;
  std::optional<ApprovalRequest> request;
  std::optional<ApprovalResolution> resolution;
};
constexpr auto JsonFields(const RuntimeEvent*) {
  using T = RuntimeEvent;
  return std::make_tuple(
      Field("eventId", &T::eventId), Field("provider", &T::provider),
      OmitEmpty("providerInstanceId", &T::providerInstanceId), Field("threadId", &T::threadId),
      OmitEmpty("turnId", &T::turnId), Field("createdAt", &T::createdAt), Field("type", &T::type),
      OmitEmpty("streamKind", &T::streamKind), OmitEmpty("delta", &T::delta), OmitEmpty("itemId", &T::itemId),
      OmitEmpty("itemType", &T::itemType), OmitEmpty("summary", &T::summary), OmitEmpty("ok", &T::ok),
      OmitEmpty("output", &T::output), OmitEmpty("usage", &T::usage), OmitEmpty("message", &T::message),
      OmitEmpty("terminal", &T::terminal), OmitEmpty("request", &T::request), OmitEmpty("resolution", &T::resolution));
}

// NewEvent stamps a fresh event id ("evt_" unless a prefix is given) and the
// current event time.
RuntimeEvent NewEvent(std::string type, std::string_view idPrefix = "evt_");

struct ServerFrame {
  std::string kind;
  std::string cursor;
  bool resumed = false;
  std::optional<RuntimeEvent> event;
  std::optional<Message> message;
  std::optional<Bot> bot;
  std::optional<Thread> thread;
  std::string threadId;
};
constexpr auto JsonFields(const ServerFrame*) {
  using T = ServerFrame;
  return std::make_tuple(Field("kind", &T::kind), OmitEmpty("cursor", &T::cursor), OmitEmpty("resumed", &T::resumed),
                         OmitEmpty("event", &T::event), OmitEmpty("message", &T::message), OmitEmpty("bot", &T::bot),
                         OmitEmpty("thread", &T::thread), OmitEmpty("threadId", &T::threadId));
}

struct StatusResponse {
  bool ok = false;
  std::string version;
  std::string edition;
  std::map<std::string, bool> engines;
  int64_t uptimeSec = 0;
};
constexpr auto JsonFields(const StatusResponse*) {
  using T = StatusResponse;
  return std::make_tuple(Field("ok", &T::ok), Field("version", &T::version), Field("edition", &T::edition),
                         Field("engines", &T::engines), Field("uptimeSec", &T::uptimeSec));
}

struct CreateBotRequest {
  std::string name;
  std::string color;
  std::string description;
  std::string systemPrompt;
  std::string cwd;
  std::optional<ModelSelection> model;
  std::string approvalMode;
  std::optional<int64_t> approvalTimeout;
  std::vector<Skill> skills;
  std::optional<BotMemory> memory;
};
constexpr auto JsonFields(const CreateBotRequest*) {
  using T = CreateBotRequest;
  return std::make_tuple(Field("name", &T::name), OmitEmpty("color", &T::color),
                         OmitEmpty("description", &T::description), OmitEmpty("systemPrompt", &T::systemPrompt),
                         OmitEmpty("cwd", &T::cwd), OmitEmpty("model", &T::model),
                         OmitEmpty("approvalMode", &T::approvalMode), OmitEmpty("approvalTimeout", &T::approvalTimeout),
                         OmitEmpty("skills", &T::skills), OmitEmpty("memory", &T::memory));
}

// Every member optional: absent is told apart from present and empty.
struct PatchBotRequest {
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<std::string> description;
  std::optional<std::string> systemPrompt;
  std::optional<std::string> cwd;
  std::optional<ModelSelection> model;
  std::optional<std::string> approvalMode;
  std::optional<int64_t> approvalTimeout;
  std::optional<std::vector<Skill>> skills;
  std::optional<BotMemory> memory;
};
constexpr auto JsonFields(const PatchBotRequest*) {
  using T = PatchBotRequest;
  return std::make_tuple(OmitEmpty("name", &T::name), OmitEmpty("color", &T::color),
                         OmitEmpty("description", &T::description), OmitEmpty("systemPrompt", &T::systemPrompt),
                         OmitEmpty("cwd", &T::cwd), OmitEmpty("model", &T::model),
                         OmitEmpty("approvalMode", &T::approvalMode), OmitEmpty("approvalTimeout", &T::approvalTimeout),
                         OmitEmpty("skills", &T::skills), OmitEmpty("memory", &T::memory));
}

struct CreateThreadRequest {
  std::string title;
};
constexpr auto JsonFields(const CreateThreadRequest*) {
  return std::make_tuple(Field("title", &CreateThreadRequest::title));
}

struct SendTurnRequest {
  std::string threadId;
  std::string content;
  std::string role;
};
constexpr auto JsonFields(const SendTurnRequest*) {
  using T = SendTurnRequest;
  return std::make_tuple(Field("threadId", &T::threadId), Field("content", &T::content), OmitEmpty("role", &T::role));
}

}  // namespace models

// The codec of the records is compiled once, in models.cpp.
namespace core::json {
extern template Json Encode<models::ModelSelection>(const models::ModelSelection&);
extern template Result<void> Decode<models::ModelSelection>(const Json&, models::ModelSelection&, const DecodeOptions&,
                                                            std::string_view);
extern template Json Encode<models::Skill>(const models::Skill&);
extern template Result<void> Decode<models::Skill>(const Json&, models::Skill&, const DecodeOptions&, std::string_view);
extern template Json Encode<models::BotMemory>(const models::BotMemory&);
extern template Result<void> Decode<models::BotMemory>(const Json&, models::BotMemory&, const DecodeOptions&,
                                                       std::string_view);
extern template Json Encode<models::ConnectedApp>(const models::ConnectedApp&);
extern template Result<void> Decode<models::ConnectedApp>(const Json&, models::ConnectedApp&, const DecodeOptions&,
                                                          std::string_view);
extern template Json Encode<models::Routine>(const models::Routine&);
extern template Result<void> Decode<models::Routine>(const Json&, models::Routine&, const DecodeOptions&,
                                                     std::string_view);
extern template Json Encode<models::Bot>(const models::Bot&);
extern template Result<void> Decode<models::Bot>(const Json&, models::Bot&, const DecodeOptions&, std::string_view);
extern template Json Encode<models::Thread>(const models::Thread&);
extern template Result<void> Decode<models::Thread>(const Json&, models::Thread&, const DecodeOptions&,
                                                    std::string_view);
extern template Json Encode<models::Message>(const models::Message&);
extern template Result<void> Decode<models::Message>(const Json&, models::Message&, const DecodeOptions&,
                                                     std::string_view);
extern template Json Encode<models::AuditEntry>(const models::AuditEntry&);
extern template Result<void> Decode<models::AuditEntry>(const Json&, models::AuditEntry&, const DecodeOptions&,
                                                        std::string_view);
extern template Json Encode<models::TokenUsage>(const models::TokenUsage&);
extern template Result<void> Decode<models::TokenUsage>(const Json&, models::TokenUsage&, const DecodeOptions&,
                                                        std::string_view);
extern template Json Encode<models::ShellCommand>(const models::ShellCommand&);
extern template Result<void> Decode<models::ShellCommand>(const Json&, models::ShellCommand&, const DecodeOptions&,
                                                          std::string_view);
extern template Json Encode<models::EditProposal>(const models::EditProposal&);
extern template Result<void> Decode<models::EditProposal>(const Json&, models::EditProposal&, const DecodeOptions&,
                                                          std::string_view);
extern template Json Encode<models::ChangeSet>(const models::ChangeSet&);
extern template Result<void> Decode<models::ChangeSet>(const Json&, models::ChangeSet&, const DecodeOptions&,
                                                       std::string_view);
extern template Json Encode<models::HuntAsk>(const models::HuntAsk&);
extern template Result<void> Decode<models::HuntAsk>(const Json&, models::HuntAsk&, const DecodeOptions&,
                                                     std::string_view);
extern template Json Encode<models::ApprovalRequest>(const models::ApprovalRequest&);
extern template Result<void> Decode<models::ApprovalRequest>(const Json&, models::ApprovalRequest&,
                                                             const DecodeOptions&, std::string_view);
extern template Json Encode<models::ApprovalResolution>(const models::ApprovalResolution&);
extern template Result<void> Decode<models::ApprovalResolution>(const Json&, models::ApprovalResolution&,
                                                                const DecodeOptions&, std::string_view);
extern template Json Encode<models::RuntimeEvent>(const models::RuntimeEvent&);
extern template Result<void> Decode<models::RuntimeEvent>(const Json&, models::RuntimeEvent&, const DecodeOptions&,
                                                          std::string_view);
extern template Json Encode<models::ServerFrame>(const models::ServerFrame&);
extern template Result<void> Decode<models::ServerFrame>(const Json&, models::ServerFrame&, const DecodeOptions&,
                                                         std::string_view);
extern template Json Encode<models::StatusResponse>(const models::StatusResponse&);
extern template Result<void> Decode<models::StatusResponse>(const Json&, models::StatusResponse&, const DecodeOptions&,
                                                            std::string_view);
extern template Json Encode<models::CreateBotRequest>(const models::CreateBotRequest&);
extern template Result<void> Decode<models::CreateBotRequest>(const Json&, models::CreateBotRequest&,
                                                              const DecodeOptions&, std::string_view);
extern template Json Encode<models::PatchBotRequest>(const models::PatchBotRequest&);
extern template Result<void> Decode<models::PatchBotRequest>(const Json&, models::PatchBotRequest&,
                                                             const DecodeOptions&, std::string_view);
extern template Json Encode<models::CreateThreadRequest>(const models::CreateThreadRequest&);
extern template Result<void> Decode<models::CreateThreadRequest>(const Json&, models::CreateThreadRequest&,
                                                                 const DecodeOptions&, std::string_view);
extern template Json Encode<models::SendTurnRequest>(const models::SendTurnRequest&);
extern template Result<void> Decode<models::SendTurnRequest>(const Json&, models::SendTurnRequest&,
                                                             const DecodeOptions&, std::string_view);
extern template Json Encode<std::vector<models::Bot>>(const std::vector<models::Bot>&);
extern template Json Encode<std::vector<models::Thread>>(const std::vector<models::Thread>&);
extern template Json Encode<std::vector<models::Message>>(const std::vector<models::Message>&);
extern template Json Encode<std::vector<models::AuditEntry>>(const std::vector<models::AuditEntry>&);
extern template Json Encode<std::vector<models::ApprovalRequest>>(const std::vector<models::ApprovalRequest>&);
}  // namespace core::json
