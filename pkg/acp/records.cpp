#include "pkg/acp/records.h"

namespace acp {

namespace {

// readMember decodes params[key] into out when present and of a readable
// shape; a member that does not fit is left as it was.
template <class T>
void readMember(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, Json>) {
    out = *it;
  } else {
    T value{};
    if (core::json::Decode(*it, value)) out = std::move(value);
  }
}

}  // namespace

core::Result<SessionNotification> DecodeSessionNotification(const Json& params) {
  if (!params.is_object()) return core::Failf("session/update params are not an object");
  SessionNotification n;
  readMember(params, "sessionId", n.sessionId);
  auto upd = params.find("update");
  if (upd == params.end() || !upd->is_object()) return core::Failf("session/update carries no update object");
  SessionUpdate& u = n.update;
  readMember(*upd, "sessionUpdate", u.sessionUpdate);
  if (auto c = upd->find("content"); c != upd->end() && c->is_object()) {
    ContentBlock block;
    if (core::json::Decode(*c, block)) u.content = std::move(block);
  }
  readMember(*upd, "toolCallId", u.toolCallId);
  readMember(*upd, "title", u.title);
  readMember(*upd, "kind", u.kind);
  readMember(*upd, "status", u.status);
  readMember(*upd, "rawInput", u.rawInput);
  readMember(*upd, "rawOutput", u.rawOutput);
  readMember(*upd, "locations", u.locations);
  readMember(*upd, "toolContent", u.toolContent);
  readMember(*upd, "entries", u.entries);
  readMember(*upd, "currentModeId", u.currentModeId);
  return n;
}

Json EncodeMCPServers(const std::vector<models::ConnectedApp>& apps) {
  Json list = Json::array();
  for (const auto& app : apps) {
    Json s = Json::object();
    if (!app.mcpUrl.empty() && app.command.empty()) {
      s["type"] = "http";
      s["name"] = app.name;
      s["url"] = app.mcpUrl;
      s["headers"] = Json::array();
    } else {
      s["name"] = app.name;
      s["command"] = app.command;
      s["args"] = app.args;
      Json env = Json::array();
      for (const auto& [name, value] : app.env) env.push_back(Json{{"name", name}, {"value", value}});
      s["env"] = std::move(env);
    }
    list.push_back(std::move(s));
  }
  return list;
}

Json NewSessionParams(const std::string& cwd, const std::vector<models::ConnectedApp>& apps) {
  Json p = Json::object();
  p["cwd"] = cwd;
  p["mcpServers"] = EncodeMCPServers(apps);
  return p;
}

}  // namespace acp
