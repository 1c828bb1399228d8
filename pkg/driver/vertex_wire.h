#pragma once
// The records of Gemini's content-generation API on Vertex AI, as the
// driver reads and writes them, with their JSON form (the API's own
// lower-camel keys). Only what the driver uses has a member; every other
// key of a part is kept verbatim in `other`, so that a part the model sent
// goes back to it unchanged.
//
// Decoding never throws and ignores unknown keys of the records other than
// Part; a value of the wrong type is an error naming the key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/json.h"
#include "pkg/core/result.h"

namespace driver::vertex {

using core::json::Json;

struct FunctionCall {
  std::string id;  // may be empty: the model gave none
  std::string name;
  Json args;  // an object, or null when the model sent none
};

struct FunctionResponse {
  std::string id;
  std::string name;
  Json response;  // {"output": text} or {"error": text}
};

struct Part {
  std::string text;
  bool thought = false;
  std::string thoughtSignature;  // base64 text, opaque to us
  std::optional<FunctionCall> functionCall;
  std::optional<FunctionResponse> functionResponse;
  // Every other key of the part (inlineData, fileData, executableCode,
  // codeExecutionResult, ...), carried along verbatim; an object or null.
  Json other;

  // HasData: text, a function call or response, inline or file data,
  // executable code or a code-execution result. A part without any is a
  // carrier of a thought signature at most.
  bool HasData() const;
};

struct Content {
  std::string role;  // "user" or "model"
  std::vector<Part> parts;
};

struct FunctionDeclaration {
  std::string name;
  std::string description;
  Json parametersJsonSchema;  // a JSON-schema object
};

// GenerateConfig is what the driver sends beside the conversation.
struct GenerateConfig {
  std::optional<Content> systemInstruction;
  std::vector<FunctionDeclaration> functions;  // none: no "tools" key
  int64_t maxOutputTokens = 0;                 // 0: not sent
  std::string thinkingLevel;                   // "": not sent
};

struct UsageMetadata {
  int64_t promptTokenCount = 0;
  int64_t candidatesTokenCount = 0;
  int64_t thoughtsTokenCount = 0;
  int64_t cachedContentTokenCount = 0;
};

struct Candidate {
  std::optional<Content> content;
  std::string finishReason;
};

// GenerateContentResponse is one streamed response.
struct GenerateContentResponse {
  std::vector<Candidate> candidates;
  std::optional<UsageMetadata> usageMetadata;
};

Json EncodePart(const Part& p);
Json EncodeContent(const Content& c);
core::Result<Part> DecodePart(const Json& j);
core::Result<Content> DecodeContent(const Json& j);

// EncodeGenerateRequest is the body of one streamGenerateContent request.
Json EncodeGenerateRequest(const std::vector<Content>& contents, const GenerateConfig& cfg);
// DecodeGenerateResponse reads one streamed response object.
core::Result<GenerateContentResponse> DecodeGenerateResponse(const Json& j);

}  // namespace driver::vertex
