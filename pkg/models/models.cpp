#include "pkg/models/models.h"

#include "pkg/core/ids.h"

namespace models {

RuntimeEvent NewEvent(std::string type, std::string_view idPrefix) {
  RuntimeEvent e;
  e.eventId = core::NewID(idPrefix);
  e.createdAt = core::EventTimeNow();
  e.type = std::move(type);
  return e;
}

}  // namespace models

namespace core::json {
template Json Encode<models::ModelSelection>(const models::ModelSelection&);
template Result<void> Decode<models::ModelSelection>(const Json&, models::ModelSelection&, const DecodeOptions&,
                                                     std::string_view);
template Json Encode<models::Skill>(const models::Skill&);
template Result<void> Decode<models::Skill>(const Json&, models::Skill&, const DecodeOptions&, std::string_view);
template Json Encode<models::BotMemory>(const models::BotMemory&);
template Result<void> Decode<models::BotMemory>(const Json&, models::BotMemory&, const DecodeOptions&,
                                                std::string_view);
template Json Encode<models::ConnectedApp>(const models::ConnectedApp&);
template Result<void> Decode<models::ConnectedApp>(const Json&, models::ConnectedApp&, const DecodeOptions&,
                                                   std::string_view);
template Json Encode<models::Routine>(const models::Routine&);
template Result<void> Decode<models::Routine>(const Json&, models::Routine&, const DecodeOptions&, std::string_view);
template Json Encode<models::Bot>(const models::Bot&);
template Result<void> Decode<models::Bot>(const Json&, models::Bot&, const DecodeOptions&, std::string_view);
template Json Encode<models::Thread>(const models::Thread&);
template Result<void> Decode<models::Thread>(const Json&, models::Thread&, const DecodeOptions&, std::string_view);
template Json Encode<models::Message>(const models::Message&);
template Result<void> Decode<models::Message>(const Json&, models::Message&, const DecodeOptions&, std::string_view);
template Json Encode<models::AuditEntry>(const models::AuditEntry&);
template Result<void> Decode<models::AuditEntry>(const Json&, models::AuditEntry&, const DecodeOptions&,
                                                 std::string_view);
template Json Encode<models::TokenUsage>(const models::TokenUsage&);
template Result<void> Decode<models::TokenUsage>(const Json&, models::TokenUsage&, const DecodeOptions&,
                                                 std::string_view);
template Json Encode<models::ShellCommand>(const models::ShellCommand&);
template Result<void> Decode<models::ShellCommand>(const Json&, models::ShellCommand&, const DecodeOptions&,
                                                   std::string_view);
template Json Encode<models::EditProposal>(const models::EditProposal&);
template Result<void> Decode<models::EditProposal>(const Json&, models::EditProposal&, const DecodeOptions&,
                                                   std::string_view);
template Json Encode<models::ChangeSet>(const models::ChangeSet&);
template Result<void> Decode<models::ChangeSet>(const Json&, models::ChangeSet&, const DecodeOptions&,
                                                std::string_view);
template Json Encode<models::HuntAsk>(const models::HuntAsk&);
template Result<void> Decode<models::HuntAsk>(const Json&, models::HuntAsk&, const DecodeOptions&, std::string_view);
template Json Encode<models::ApprovalRequest>(const models::ApprovalRequest&);
template Result<void> Decode<models::ApprovalRequest>(const Json&, models::ApprovalRequest&, const DecodeOptions&,
                                                      std::string_view);
template Json Encode<models::ApprovalResolution>(const models::ApprovalResolution&);
template Result<void> Decode<models::ApprovalResolution>(const Json&, models::ApprovalResolution&, const DecodeOptions&,
                                                         std::string_view);
template Json Encode<models::RuntimeEvent>(const models::RuntimeEvent&);
template Result<void> Decode<models::RuntimeEvent>(const Json&, models::RuntimeEvent&, const DecodeOptions&,
                                                   std::string_view);
template Json Encode<models::ServerFrame>(const models::ServerFrame&);
template Result<void> Decode<models::ServerFrame>(const Json&, models::ServerFrame&, const DecodeOptions&,
                                                  std::string_view);
template Json Encode<models::StatusResponse>(const models::StatusResponse&);
template Result<void> Decode<models::StatusResponse>(const Json&, models::StatusResponse&, const DecodeOptions&,
                                                     std::string_view);
template Json Encode<models::CreateBotRequest>(const models::CreateBotRequest&);
template Result<void> Decode<models::CreateBotRequest>(const Json&, models::CreateBotRequest&, const DecodeOptions&,
                                                       std::string_view);
template Json Encode<models::PatchBotRequest>(const models::PatchBotRequest&);
template Result<void> Decode<models::PatchBotRequest>(const Json&, models::PatchBotRequest&, const DecodeOptions&,
                                                      std::string_view);
template Json Encode<models::CreateThreadRequest>(const models::CreateThreadRequest&);
template Result<void> Decode<models::CreateThreadRequest>(const Json&, models::CreateThreadRequest&,
                                                          const DecodeOptions&, std::string_view);
template Json Encode<models::SendTurnRequest>(const models::SendTurnRequest&);
template Result<void> Decode<models::SendTurnRequest>(const Json&, models::SendTurnRequest&, const DecodeOptions&,
                                                      std::string_view);
template Json Encode<std::vector<models::Bot>>(const std::vector<models::Bot>&);
template Json Encode<std::vector<models::Thread>>(const std::vector<models::Thread>&);
template Json Encode<std::vector<models::Message>>(const std::vector<models::Message>&);
template Json Encode<std::vector<models::AuditEntry>>(const std::vector<models::AuditEntry>&);
template Json Encode<std::vector<models::ApprovalRequest>>(const std::vector<models::ApprovalRequest>&);
}  // namespace core::json
