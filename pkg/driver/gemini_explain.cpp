#include <time.h>

#include "pkg/core/context.h"
#include "pkg/core/gotext.h"
#include "pkg/driver/gemini_status.h"
#include "pkg/driver/vertex_client.h"

namespace driver {

namespace {

std::string otherModel(const std::string& modelId) {
  for (const auto& m : GeminiModels()) {
    if (m.id != modelId) return m.id;
  }
  return std::string(kDefaultGeminiModel);
}

bool containsAny(const std::string& text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

// localRFC3339 is Go's RFC3339Nano of a time in the local zone: the
// shortest fraction, "Z" for a zero offset.
std::string localRFC3339(const core::Time& t) {
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  time_t secs = static_cast<time_t>(t.UnixSeconds());
  struct tm tmv{};
  localtime_r(&secs, &tmv);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                                tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  if (int32_t ns = t.Nanosecond(); ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tmv.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace

const std::vector<ModelOption>& GeminiModels() {
  static const std::vector<ModelOption> table = {
      {"gemini-3.8-flash", "Gemini 3.8 Flash", "Default · fast and light"},
      {"gemini-4-hydrogen", "Gemini 4 Hydrogen", "Larger model · slower, uses more of the budget"},
  };
  return table;
}

core::json::Json ModelStatusJSON(const ModelStatus& s) {
  core::json::Json j = core::json::Json::object();
  auto opt = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["provider"] = s.provider;
  j["state"] = s.state;
  j["model"] = s.model;
  // A status without the table (the studio's "off") has no list: null.
  j["models"] = s.models.empty() ? core::json::Json(nullptr) : core::json::Encode(s.models);
  opt("project", s.project);
  opt("location", s.location);
  opt("kind", s.kind);
  opt("reason", s.reason);
  opt("action", s.action);
  opt("actionCommand", s.actionCommand);
  j["checkedAt"] = localRFC3339(s.checkedAt);
  opt("fallback", s.fallback);
  opt("simulated", s.simulated);
  return j;
}

std::string GeminiError::Text() const { return Action.empty() ? Human : Human + " " + Action; }

core::Error GeminiError::ToError() const {
  const core::Error* cause = Err ? &*Err : nullptr;
  return core::WithDetail(Text(), *this, cause);
}

std::string_view CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  // Step back over continuation bytes to the start of the cut character;
  // it stays out unless it ends exactly at max.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string firstLine(std::string_view text) {
  std::string_view s = core::TrimSpace(text);
  if (size_t nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  if (s.size() > 200) return std::string(CutUTF8(s, 200)) + "…";
  return std::string(s);
}

GeminiError ExplainGeminiError(const core::Error& err, const std::string& modelId, const std::string& serviceAccount) {
  if (const GeminiError* known = core::As<GeminiError>(err)) return *known;

  const std::string signIn =
      serviceAccount.empty()
          ? std::string("gcloud auth application-default login --no-launch-browser")
          : fmt::format("gcloud auth application-default login --impersonate-service-account={} --no-launch-browser",
                        serviceAccount);
  int code = 0;
  std::string status;
  std::string message;
  if (const auto* api = core::As<vertex::APIError>(err)) {
    code = api->code;
    status = api->status;
    message = api->message;
  }
  const std::string text = core::AsciiLower(err.Text());
  auto make = [&](const char* kind, std::string human, std::string action, std::string command = {}) {
    return GeminiError{kind, std::move(human), std::move(action), std::move(command), err};
  };

  if (code == 429 || status == "RESOURCE_EXHAUSTED" || containsAny(text, {"resource_exhausted", "quota"})) {
    return make("quota", "Gemini is over its quota right now.",
                "Wait a minute and try again, or switch to " + otherModel(modelId) + ".");
  }
  if (code == 401 || status == "UNAUTHENTICATED" ||
      containsAny(text, {"invalid_grant", "could not find default credentials", "credentials: ", "reauth",
                         "token expired", "impersonate"})) {
    return make("auth", "Code Torvex's Google sign-in for Gemini has expired or isn't set up.",
                "Sign in again on this machine, then press Retry.", signIn);
  }
  const bool denied = code == 403 || status == "PERMISSION_DENIED";
  if (denied && containsAny(text, {"billing", "api has not been used", "disabled"})) {
    return make("auth", "Vertex AI isn't enabled for this Google Cloud project.",
                "Ask the project owner to enable Vertex AI, then press Retry.");
  }
  if (denied) {
    return make("auth", "Google refused Code Torvex's access to Gemini.",
                "Sign in again on this machine (or ask for access to the service account), then press Retry.", signIn);
  }
  if (code == 404 || status == "NOT_FOUND") {
    return make("model", fmt::format("The model {} isn't available to this project.", modelId),
                "Choose another model in the model picker.");
  }
  if (code == 400 || status == "INVALID_ARGUMENT") {
    return make("request", "Gemini couldn't use that request: " + firstLine(message),
                "Try a shorter or simpler message.");
  }
  if (code >= 500) return make("network", "Gemini had a problem on Google's side.", "Retry in a moment.");
  if (core::Is(err, core::ErrDeadlineExceeded) || core::As<vertex::Unreachable>(err) != nullptr ||
      containsAny(text, {"no such host", "connection refused"})) {
    return make("network", "Couldn't reach Vertex AI.", "Check this machine's connection and retry.");
  }
  return make("unknown", "Gemini failed: " + firstLine(err.Text()), "Retry, or choose another model.");
}

}  // namespace driver
