#pragma once
// The Gemini model's availability as the operator sees it, the table of
// models to choose from, and the classification of every failure of the
// model service into plain words with what to do about it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/time.h"

namespace driver {

// ModelOption is one row of the model picker.
struct ModelOption {
  std::string id;
  std::string label;
  std::string note;
};
constexpr auto JsonFields(const ModelOption*) {
  using core::json::Field;
  return std::make_tuple(Field("id", &ModelOption::id), Field("label", &ModelOption::label),
                         Field("note", &ModelOption::note));
}

inline constexpr std::string_view kDefaultGeminiModel = "gemini-3.8-flash";

// GeminiModels is the fixed table, in picker order; never changes.
const std::vector<ModelOption>& GeminiModels();

// ModelStatus: state "checking" before the first check, then "connected" or
// "unavailable" (the studio says "off" when there is no Gemini driver).
// A failure of kind "quota", "network" or "request" keeps "connected".
struct ModelStatus {
  std::string provider;  // "gemini"
  std::string state;
  std::string model;
  std::vector<ModelOption> models;
  std::string project;
  std::string location;
  std::string kind;  // of the last failure: "quota", "auth", "model", "request", "network", "unknown"
  std::string reason;
  std::string action;
  std::string actionCommand;
  core::Time checkedAt;  // zero before the first check
  std::string fallback;  // "echo"
  std::string simulated;
};

// ModelStatusJSON writes the status with its keys in order, the empty
// optional ones left out, an empty model list as null; checkedAt in RFC 3339 with the fraction of a
// second and the local zone's offset ("0001-01-01T00:00:00Z" when zero).
core::json::Json ModelStatusJSON(const ModelStatus& s);

// GeminiError is a classified failure of the model service. As an error
// (ToError) its text is Human, a blank and Action (Human alone when Action
// is empty), it carries itself as a record (core::As<GeminiError>) and
// wraps Err.
struct GeminiError {
  std::string Kind;
  std::string Human;
  std::string Action;
  std::string Command;
  std::optional<core::Error> Err;

  std::string Text() const;
  core::Error ToError() const;
};

// ExplainGeminiError classifies err by the first of nine rules that
// matches: an error that already is a GeminiError comes back unchanged;
// then quota, sign-in, Vertex AI not enabled, access refused, model not
// found, bad request, the service's own failure, unreachable, and anything
// else. modelId words the quota and not-found texts; serviceAccount, when
// given, goes into the sign-in command.
GeminiError ExplainGeminiError(const core::Error& err, const std::string& modelId, const std::string& serviceAccount);

// firstLine: trimmed, cut at the first line feed, and when longer than 200
// bytes its first 200 bytes (never splitting a UTF-8 character) and "…".
std::string firstLine(std::string_view text);

// CutUTF8 is the longest prefix of s of at most max bytes that ends on a
// character boundary.
std::string_view CutUTF8(std::string_view s, size_t max);

}  // namespace driver
