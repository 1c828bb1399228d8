#include <gtest/gtest.h>

#include "pkg/core/context.h"
#include "pkg/driver/gemini_status.h"
#include "pkg/driver/vertex_client.h"

namespace driver {
namespace {

constexpr const char* kSignIn = "gcloud auth application-default login --no-launch-browser";

core::Error api(int code, const char* status, const char* message) {
  return vertex::APIFailure({code, status, message});
}

struct ExplainCase {
  const char* name;
  core::Error err;
  const char* model;
  const char* serviceAccount;
  const char* kind;
  std::string human;
  const char* action;
  std::string command;
};

TEST(ExplainGeminiError, NineRulesInOrder) {
  const std::string longMsg(300, 'x');
  const ExplainCase cases[] = {
      {"quota by code names the other model", api(429, "", "slow down"), "gemini-3.8-flash", "", "quota",
       "Gemini is over its quota right now.", "Wait a minute and try again, or switch to gemini-4-hydrogen.", ""},
      {"quota on the larger model names the default", api(0, "RESOURCE_EXHAUSTED", "x"), "gemini-4-hydrogen", "",
       "quota", "Gemini is over its quota right now.", "Wait a minute and try again, or switch to gemini-3.8-flash.",
       ""},
      {"quota in the text beats a 401 (rule 1 first)", api(401, "UNAUTHENTICATED", "Quota project not set"),
       "gemini-3.8-flash", "", "quota", "Gemini is over its quota right now.",
       "Wait a minute and try again, or switch to gemini-4-hydrogen.", ""},
      {"401 gives the sign-in command", api(401, "UNAUTHENTICATED", "bad token"), "gemini-3.8-flash", "", "auth",
       "Code Torvex's Google sign-in for Gemini has expired or isn't set up.",
       "Sign in again on this machine, then press Retry.", kSignIn},
      {"401 with a service account impersonates it", api(401, "", "bad token"), "gemini-3.8-flash",
       "sa@p.iam.gserviceaccount.com", "auth", "Code Torvex's Google sign-in for Gemini has expired or isn't set up.",
       "Sign in again on this machine, then press Retry.",
       "gcloud auth application-default login --impersonate-service-account=sa@p.iam.gserviceaccount.com "
       "--no-launch-browser"},
      {"no credentials at all", core::Error("credentials: could not find default credentials (...)"),
       "gemini-3.8-flash", "", "auth", "Code Torvex's Google sign-in for Gemini has expired or isn't set up.",
       "Sign in again on this machine, then press Retry.", kSignIn},
      {"a refused refresh token", core::Error("oauth2: cannot fetch token: 400 invalid_grant"), "gemini-3.8-flash", "",
       "auth", "Code Torvex's Google sign-in for Gemini has expired or isn't set up.",
       "Sign in again on this machine, then press Retry.", kSignIn},
      {"403 with billing text", api(403, "PERMISSION_DENIED", "This API method requires billing to be enabled"),
       "gemini-3.8-flash", "", "auth", "Vertex AI isn't enabled for this Google Cloud project.",
       "Ask the project owner to enable Vertex AI, then press Retry.", ""},
      {"403 otherwise", api(403, "", "caller does not have permission"), "gemini-3.8-flash", "", "auth",
       "Google refused Code Torvex's access to Gemini.",
       "Sign in again on this machine (or ask for access to the service account), then press Retry.", kSignIn},
      {"404 names the model", api(404, "NOT_FOUND", "Publisher Model was not found"), "gemini-4-hydrogen", "", "model",
       "The model gemini-4-hydrogen isn't available to this project.", "Choose another model in the model picker.", ""},
      {"400 quotes the service's first line", api(400, "INVALID_ARGUMENT", "contents is empty\nmore detail"),
       "gemini-3.8-flash", "", "request", "Gemini couldn't use that request: contents is empty",
       "Try a shorter or simpler message.", ""},
      {"400 with a long message keeps 200 bytes", api(400, "", longMsg.c_str()), "gemini-3.8-flash", "", "request",
       "Gemini couldn't use that request: " + std::string(200, 'x') + "…", "Try a shorter or simpler message.", ""},
      {"500 and above", api(503, "UNAVAILABLE", "backend"), "gemini-3.8-flash", "", "network",
       "Gemini had a problem on Google's side.", "Retry in a moment.", ""},
      {"a deadline", core::WithPrefix(core::ErrDeadlineExceeded, "Get \"https://x\""), "gemini-3.8-flash", "",
       "network", "Couldn't reach Vertex AI.", "Check this machine's connection and retry.", ""},
      {"connection refused in the text", core::Error("dial tcp 127.0.0.1:9: connect: connection refused"),
       "gemini-3.8-flash", "", "network", "Couldn't reach Vertex AI.", "Check this machine's connection and retry.",
       ""},
      {"anything else, cut to its first line", core::Error(longMsg + "\nsecond"), "gemini-3.8-flash", "", "unknown",
       "Gemini failed: " + std::string(200, 'x') + "…", "Retry, or choose another model.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GeminiError g = ExplainGeminiError(c.err, c.model, c.serviceAccount);
    EXPECT_EQ(g.Kind, c.kind);
    EXPECT_EQ(g.Human, c.human);
    EXPECT_EQ(g.Action, c.action);
    EXPECT_EQ(g.Command, c.command);
    ASSERT_TRUE(g.Err.has_value());
    EXPECT_EQ(g.Err->Text(), c.err.Text()) << "the explained error is kept";
  }
}

TEST(ExplainGeminiError, AnExplainedErrorComesBackUnchanged) {
  GeminiError first = ExplainGeminiError(api(429, "", "x"), "gemini-3.8-flash", "");
  core::Error asError = core::WithPrefix(first.ToError(), "turn");
  GeminiError again = ExplainGeminiError(asError, "gemini-4-hydrogen", "sa@x");
  EXPECT_EQ(again.Kind, "quota");
  EXPECT_EQ(again.Action, "Wait a minute and try again, or switch to gemini-4-hydrogen.")
      << "rule 1 keeps the first explanation, not a new one for the new model";
  EXPECT_EQ(first.ToError().Text(),
            "Gemini is over its quota right now. Wait a minute and try again, or switch to "
            "gemini-4-hydrogen.");
  GeminiError noAction{"request", "Only this.", "", "", std::nullopt};
  EXPECT_EQ(noAction.ToError().Text(), "Only this.");
}

TEST(FirstLine, TrimsCutsAndNeverSplitsACharacter) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"  hello \n world", "hello "},  // trimmed first, then cut
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "…"},
      // "é" is two bytes; the 200-byte cut would fall inside the last one.
      {std::string(199, 'a') + "éé", std::string(199, 'a') + "…"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    EXPECT_EQ(firstLine(c.in), c.want);
  }
}

TEST(ModelStatusJSON, BeforeAnyCheckOmitsTheEmptyKeys) {
  ModelStatus s;
  s.provider = "gemini";
  s.state = "checking";
  s.model = "gemini-3.8-flash";
  s.models = GeminiModels();
  s.fallback = "echo";
  auto j = ModelStatusJSON(s);
  EXPECT_EQ(j.dump(),
            R"({"provider":"gemini","state":"checking","model":"gemini-3.8-flash","models":[{"id":"gemini-3.8-flash",)"
            R"("label":"Gemini 3.8 Flash","note":"Default · fast and light"},{"id":"gemini-4-hydrogen","label":)"
            R"("Gemini 4 Hydrogen","note":"Larger model · slower, uses more of the budget"}],)"
            R"("checkedAt":"0001-01-01T00:00:00Z","fallback":"echo"})");
}

}  // namespace
}  // namespace driver
