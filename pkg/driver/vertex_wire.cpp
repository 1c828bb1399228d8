#include "pkg/driver/vertex_wire.h"

namespace driver::vertex {

namespace {

core::Result<std::string> stringAt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return core::Fail(core::Error(core::json::internal::WrongType(*it, key, "string")));
  return it->get<std::string>();
}

core::Result<int64_t> intAt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return int64_t{0};
  if (!it->is_number_integer()) return core::Fail(core::Error(core::json::internal::WrongType(*it, key, "integer")));
  return it->get<int64_t>();
}

core::Result<void> requireObject(const Json& j, const char* what) {
  if (!j.is_object()) return core::Fail(core::Error(core::json::internal::WrongType(j, what, "object")));
  return {};
}

}  // namespace

bool Part::HasData() const {
  if (!text.empty() || functionCall || functionResponse) return true;
  if (!other.is_object()) return false;
  for (const char* key : {"inlineData", "fileData", "executableCode", "codeExecutionResult"}) {
    auto it = other.find(key);
    if (it != other.end() && !it->is_null()) return true;
  }
  return false;
}

Json EncodePart(const Part& p) {
  Json j = Json::object();
  if (p.other.is_object()) {
    for (const auto& [k, v] : p.other.items()) j[k] = v;
  }
  if (!p.text.empty()) j["text"] = p.text;
  if (p.thought) j["thought"] = true;
  if (!p.thoughtSignature.empty()) j["thoughtSignature"] = p.thoughtSignature;
  if (p.functionCall) {
    Json fc = Json::object();
    if (!p.functionCall->id.empty()) fc["id"] = p.functionCall->id;
    fc["name"] = p.functionCall->name;
    if (!p.functionCall->args.is_null()) fc["args"] = p.functionCall->args;
    j["functionCall"] = std::move(fc);
  }
  if (p.functionResponse) {
    Json fr = Json::object();
    if (!p.functionResponse->id.empty()) fr["id"] = p.functionResponse->id;
    fr["name"] = p.functionResponse->name;
    fr["response"] = p.functionResponse->response;
    j["functionResponse"] = std::move(fr);
  }
  return j;
}

Json EncodeContent(const Content& c) {
  Json parts = Json::array();
  for (const auto& p : c.parts) parts.push_back(EncodePart(p));
  Json j = Json::object();
  if (!c.role.empty()) j["role"] = c.role;
  j["parts"] = std::move(parts);
  return j;
}

core::Result<Part> DecodePart(const Json& j) {
  TRY(requireObject(j, "part"));
  Part p;
  for (const auto& [k, v] : j.items()) {
    if (k == "text") {
      p.text = TRY(stringAt(j, "text"));
    } else if (k == "thought") {
      if (!v.is_null() && !v.is_boolean())
        return core::Fail(core::Error(core::json::internal::WrongType(v, k, "bool")));
      p.thought = v.is_boolean() && v.get<bool>();
    } else if (k == "thoughtSignature") {
      p.thoughtSignature = TRY(stringAt(j, "thoughtSignature"));
    } else if (k == "functionCall") {
      if (v.is_null()) continue;
      TRY(requireObject(v, "functionCall"));
      FunctionCall fc;
      fc.id = TRY(stringAt(v, "id"));
      fc.name = TRY(stringAt(v, "name"));
      if (auto a = v.find("args"); a != v.end()) fc.args = *a;
      p.functionCall = std::move(fc);
    } else if (k == "functionResponse") {
      if (v.is_null()) continue;
      TRY(requireObject(v, "functionResponse"));
      FunctionResponse fr;
      fr.id = TRY(stringAt(v, "id"));
      fr.name = TRY(stringAt(v, "name"));
      if (auto r = v.find("response"); r != v.end()) fr.response = *r;
      p.functionResponse = std::move(fr);
    } else {
      if (!p.other.is_object()) p.other = Json::object();
      p.other[k] = v;
    }
  }
  return p;
}

core::Result<Content> DecodeContent(const Json& j) {
  TRY(requireObject(j, "content"));
  Content c;
  c.role = TRY(stringAt(j, "role"));
  if (auto it = j.find("parts"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return core::Fail(core::Error(core::json::internal::WrongType(*it, "parts", "array")));
    for (const auto& pj : *it) c.parts.push_back(TRY(DecodePart(pj)));
  }
  return c;
}

Json EncodeGenerateRequest(const std::vector<Content>& contents, const GenerateConfig& cfg) {
  Json body = Json::object();
  Json list = Json::array();
  for (const auto& c : contents) list.push_back(EncodeContent(c));
  body["contents"] = std::move(list);
  if (cfg.systemInstruction) body["systemInstruction"] = EncodeContent(*cfg.systemInstruction);
  if (!cfg.functions.empty()) {
    Json decls = Json::array();
    for (const auto& f : cfg.functions) {
      Json d = Json::object();
      d["name"] = f.name;
      if (!f.description.empty()) d["description"] = f.description;
      if (!f.parametersJsonSchema.is_null()) d["parametersJsonSchema"] = f.parametersJsonSchema;
      decls.push_back(std::move(d));
    }
    Json tool = Json::object();
    tool["functionDeclarations"] = std::move(decls);
    body["tools"] = Json::array({std::move(tool)});
  }
  Json gen = Json::object();
  if (cfg.maxOutputTokens > 0) gen["maxOutputTokens"] = cfg.maxOutputTokens;
  if (!cfg.thinkingLevel.empty()) gen["thinkingConfig"] = Json{{"thinkingLevel", cfg.thinkingLevel}};
  if (!gen.empty()) body["generationConfig"] = std::move(gen);
  return body;
}

core::Result<GenerateContentResponse> DecodeGenerateResponse(const Json& j) {
  TRY(requireObject(j, "response"));
  GenerateContentResponse r;
  if (auto it = j.find("candidates"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return core::Fail(core::Error(core::json::internal::WrongType(*it, "candidates", "array")));
    for (const auto& cj : *it) {
      TRY(requireObject(cj, "candidates"));
      Candidate c;
      if (auto ct = cj.find("content"); ct != cj.end() && !ct->is_null()) c.content = TRY(DecodeContent(*ct));
      c.finishReason = TRY(stringAt(cj, "finishReason"));
      r.candidates.push_back(std::move(c));
    }
  }
  if (auto it = j.find("usageMetadata"); it != j.end() && !it->is_null()) {
    TRY(requireObject(*it, "usageMetadata"));
    UsageMetadata u;
    u.promptTokenCount = TRY(intAt(*it, "promptTokenCount"));
    u.candidatesTokenCount = TRY(intAt(*it, "candidatesTokenCount"));
    u.thoughtsTokenCount = TRY(intAt(*it, "thoughtsTokenCount"));
    u.cachedContentTokenCount = TRY(intAt(*it, "cachedContentTokenCount"));
    r.usageMetadata = u;
  }
  return r;
}

}  // namespace driver::vertex
