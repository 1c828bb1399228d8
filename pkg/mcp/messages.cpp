#include "pkg/mcp/messages.h"

#include <cmath>

#include "pkg/core/gotext.h"
#include "pkg/mcp/internal/raw_json.h"

namespace mcp {

namespace {

using internal::DecodeString;
using internal::FieldIndex;
using internal::IsNull;

std::string jsonString(std::string_view s) { return core::json::ToWire(Json(std::string(s))); }

void member(std::string& out, std::string_view key, std::string_view rawValue) {
  if (out.size() > 1) out += ',';
  out += jsonString(key);
  out += ':';
  out += rawValue;
}

// raw keeps a member's bytes, or nothing for null.
RawMessage raw(std::string_view v) { return RawMessage{IsNull(v) ? std::string() : std::string(v)}; }

core::Result<JSONRPCError> decodeError(std::string_view text) {
  JSONRPCError e;
  auto members = TRY(internal::ObjectMembers(text, "Go struct field JSONRPCResponse.error of type mcp.JSONRPCError"));
  for (const auto& m : members) {
    switch (FieldIndex(m.key, {"code", "message", "data"})) {
      case 0: {
        if (IsNull(m.value)) break;
        Json j = TRY(core::json::ParseStrictUTF8(m.value));
        if (!j.is_number_integer()) {
          return core::Fail(core::Error(core::json::internal::WrongType(j, "code", "int64")));
        }
        e.code = j.get<int64_t>();
        break;
      }
      case 1:
        e.message = TRY(DecodeString(m.value, "message"));
        break;
      case 2:
        e.data = raw(m.value);
        break;
      default:
        break;
    }
  }
  return e;
}

}  // namespace

core::Error AsError(const JSONRPCError& e) { return core::Wrap(ErrJSONRPC, e.message); }

std::string EncodeRequest(const JSONRPCRequest& req) {
  std::string out = "{";
  member(out, "jsonrpc", jsonString(req.jsonrpc));
  member(out, "id", req.id.empty() ? "null" : req.id.text);
  member(out, "method", jsonString(req.method));
  if (!req.params.empty()) member(out, "params", req.params.text);
  return out + "}";
}

std::string EncodeNotification(const JSONRPCNotification& n) {
  std::string out = "{";
  member(out, "jsonrpc", jsonString(n.jsonrpc));
  member(out, "method", jsonString(n.method));
  if (!n.params.empty()) member(out, "params", n.params.text);
  return out + "}";
}

std::string EncodeResponse(const JSONRPCResponse& res) {
  std::string out = "{";
  member(out, "jsonrpc", jsonString(res.jsonrpc));
  member(out, "id", res.id.empty() ? "null" : res.id.text);
  if (!res.result.empty()) member(out, "result", res.result.text);
  if (res.error) {
    std::string e = "{";
    member(e, "code", std::to_string(res.error->code));
    member(e, "message", jsonString(res.error->message));
    if (!res.error->data.empty()) member(e, "data", res.error->data.text);
    member(out, "error", e + "}");
  }
  return out + "}";
}

core::Result<ParsedMessage> ParseMessage(std::string_view text) {
  // Bytes that are not UTF-8 become U+FFFD, as the rest of the program reads JSON.
  std::string clean = core::ToValidUTF8(text);
  auto members = TRY(internal::ObjectMembers(clean, "Go value of type mcp.JSONRPCResponse"));
  ParsedMessage out;
  for (const auto& m : members) {
    switch (FieldIndex(m.key, {"jsonrpc", "id", "result", "error", "method"})) {
      case 0:
        out.response.jsonrpc = TRY(DecodeString(m.value, "jsonrpc"));
        break;
      case 1:
        out.response.id = raw(m.value);
        out.hasId = !out.response.id.empty();
        break;
      case 2:
        out.response.result = raw(m.value);
        break;
      case 3:
        if (IsNull(m.value)) {
          out.response.error.reset();
        } else {
          out.response.error = TRY(decodeError(m.value));
        }
        break;
      case 4:
        out.hasMethod = true;
        out.method = TRY(DecodeString(m.value, "method"));
        break;
      default:
        break;
    }
  }
  return out;
}

std::optional<RawMessage> UnreadableAnswerID(std::string_view text) {
  std::string clean = core::ToValidUTF8(text);
  RawMessage id;
  bool method = false;
  bool whole = internal::ScanMembers(clean, [&](const internal::RawMember& m) {
    switch (FieldIndex(m.key, {"id", "method"})) {
      case 0:
        id = raw(m.value);
        break;
      case 1:
        method = true;
        return false;
      default:
        break;
    }
    return true;
  });
  if (method) return std::nullopt;
  if (whole && id.empty()) return std::nullopt;
  if (!whole && id.empty() && !core::TrimSpace(clean).starts_with('{')) return std::nullopt;
  return id;
}

std::string IDText(const RawMessage& id) {
  if (id.empty()) return "";
  auto parsed = core::json::ParseStrictUTF8(id.text);
  if (!parsed) return std::string(core::TrimSpace(id.text));
  const Json& j = *parsed;
  if (j.is_string()) return j.get<std::string>();
  if (j.is_number_unsigned()) return std::to_string(j.get<uint64_t>());
  if (j.is_number_integer()) return std::to_string(j.get<int64_t>());
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      return std::to_string(static_cast<int64_t>(d));
    }
  }
  return core::json::ToWire(j);
}

std::string EncodeTool(const Tool& t) {
  std::string out = "{";
  member(out, "name", jsonString(t.name));
  if (!t.description.empty()) member(out, "description", jsonString(t.description));
  if (!t.inputSchema.empty()) member(out, "inputSchema", t.inputSchema.text);
  return out + "}";
}

core::Result<Tool> DecodeTool(std::string_view text) {
  auto members = TRY(internal::ObjectMembers(text, "Go value of type mcp.Tool"));
  Tool t;
  for (const auto& m : members) {
    switch (FieldIndex(m.key, {"name", "description", "inputSchema"})) {
      case 0:
        t.name = TRY(DecodeString(m.value, "name"));
        break;
      case 1:
        t.description = TRY(DecodeString(m.value, "description"));
        break;
      case 2:
        t.inputSchema = raw(m.value);
        break;
      default:
        break;
    }
  }
  return t;
}

std::string EncodeListToolsResult(const ListToolsResult& r) {
  std::string tools = "[";
  for (size_t i = 0; i < r.tools.size(); i++) {
    if (i > 0) tools += ',';
    tools += EncodeTool(r.tools[i]);
  }
  tools += ']';
  std::string out = "{";
  member(out, "tools", r.tools.empty() ? "null" : tools);
  if (!r.nextCursor.empty()) member(out, "nextCursor", jsonString(r.nextCursor));
  return out + "}";
}

core::Result<ListToolsResult> DecodeListToolsResult(std::string_view text) {
  std::string clean = core::ToValidUTF8(text);
  auto members = TRY(internal::ObjectMembers(clean, "Go value of type mcp.ListToolsResult"));
  ListToolsResult r;
  for (const auto& m : members) {
    switch (FieldIndex(m.key, {"tools", "nextCursor"})) {
      case 0: {
        if (IsNull(m.value)) {
          r.tools.clear();
          break;
        }
        auto items = TRY(internal::ArrayElements(m.value, "Go struct field ListToolsResult.tools of type []mcp.Tool"));
        std::vector<Tool> tools;
        tools.reserve(items.size());
        for (auto item : items) tools.push_back(TRY(DecodeTool(item)));
        r.tools = std::move(tools);
        break;
      }
      case 1:
        r.nextCursor = TRY(DecodeString(m.value, "nextCursor"));
        break;
      default:
        break;
    }
  }
  return r;
}

core::Result<std::string> EncodeCallToolParams(const CallToolParams& p) {
  std::string out = "{";
  member(out, "name", jsonString(p.name));
  if (!p.arguments.empty()) {
    auto args = core::json::Parse(p.arguments.text);
    if (!args) return core::Failf("invalid JSON: {}", args.error().Text());
    if (!args->is_object()) {
      return core::Failf(
          "json: cannot unmarshal {} into Go struct field CallToolParams.arguments of type map[string]interface {{}}",
          core::json::internal::TypeName(*args));
    }
    // Arguments travel as a map: keys sorted at every depth.
    if (!args->empty()) member(out, "arguments", core::json::ToWireSorted(*args));
  }
  return out + "}";
}

Json ToolJSON(const Tool& t) {
  Json out = Json::object();
  out["name"] = t.name;
  if (!t.description.empty()) out["description"] = t.description;
  if (!t.inputSchema.empty()) {
    // Raw members come only from parsed documents; nothing to keep otherwise.
    if (auto schema = core::json::ParseStrictUTF8(t.inputSchema.text)) out["inputSchema"] = std::move(*schema);
  }
  return out;
}

}  // namespace mcp
