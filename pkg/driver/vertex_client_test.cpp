#include "pkg/driver/vertex_client.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "pkg/core/testing/temp_dir.h"
#include "pkg/driver/google_credentials.h"

namespace driver::vertex {
namespace {

TEST(SSEDecoder, SplitsEventsAcrossChunksAndLineEndings) {
  SSEDecoder d(1 << 20);
  std::vector<std::string> got;
  auto on = [&](std::string_view data) {
    got.emplace_back(data);
    return true;
  };
  const char* chunks[] = {"data: {\"a\"", ":1}\r\n\r\n: comment\n", "event: x\ndata: one\ndata: two\n\n", "data:last"};
  for (const char* c : chunks) ASSERT_TRUE(*d.Feed(c, on));
  EXPECT_TRUE(d.Finish(on));
  EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "one\ntwo", "last"}));
}

TEST(SSEDecoder, RefusesAnOversizedEvent) {
  SSEDecoder d(16);
  auto r = d.Feed("data: " + std::string(64, 'x'), [](std::string_view) { return true; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "event larger than 16 bytes");
}

TEST(ParseAPIError, ReadsTheServiceRecordOrFallsBackToTheStatus) {
  const struct {
    int status;
    const char* body;
    int code;
    const char* word;
    const char* message;
  } cases[] = {
      {429, R"({"error":{"code":429,"message":"Quota exceeded","status":"RESOURCE_EXHAUSTED"}})", 429,
       "RESOURCE_EXHAUSTED", "Quota exceeded"},
      {404, R"([{"error":{"code":404,"message":"nope","status":"NOT_FOUND"}}])", 404, "NOT_FOUND", "nope"},
      {502, "<html>bad gateway</html>\nmore", 502, "", "<html>bad gateway</html>"},
      {500, "", 500, "", "HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    APIError e = ParseAPIError(c.status, c.body);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.status, c.word);
    EXPECT_EQ(e.message, c.message);
  }
  core::Error err = APIFailure({429, "RESOURCE_EXHAUSTED", "Quota exceeded"});
  EXPECT_EQ(err.Text(), "vertex ai: 429 RESOURCE_EXHAUSTED: Quota exceeded");
  ASSERT_NE(core::As<APIError>(core::WithPrefix(err, "turn")), nullptr);
}

TEST(BaseURLFor, LocationsAndTheTestOverride) {
  const struct {
    const char* location;
    const char* override;
    const char* want;  // "" : an error
  } cases[] = {
      {"global", "", "https://aiplatform.googleapis.com"},
      {"", "", "https://aiplatform.googleapis.com"},
      {"europe-west4", "", "https://europe-west4-aiplatform.googleapis.com"},
      {"evil.com/x", "", ""},
      {"global", "http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"global", "https://vertex.example/", "https://vertex.example"},
      {"global", "http://vertex.example", ""},
      {"global", "file:///etc/passwd", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.location) + " " + c.override);
    auto got = BaseURLFor(c.location, c.override);
    if (*c.want == '\0') {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Base64URL, MatchesRFC4648WithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
                                                       {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64URL(in), want);
}

std::string base64URLDecode(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4 != 0) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  while (!s.empty() && s.back() == '=') {
    s.pop_back();
    out.pop_back();
  }
  return out;
}

TEST(SignJWT, TheSignatureVerifiesWithThePublicKey) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  ASSERT_NE(key, nullptr);
  BIO* priv = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(priv, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(priv);

  auto jwt = SignJWT(R"({"alg":"RS256","typ":"JWT"})", R"({"iss":"sa@x"})", pem);
  ASSERT_TRUE(jwt.has_value()) << jwt.error().Text();
  size_t dot2 = jwt->rfind('.');
  std::string input = jwt->substr(0, dot2);
  std::string sig = base64URLDecode(jwt->substr(dot2 + 1));
  EXPECT_EQ(input, Base64URL(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64URL(R"({"iss":"sa@x"})"));

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);

  auto bad = SignJWT("{}", "{}", "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "credentials: cannot read the service account's private key");
}

TEST(CachingTokenSource, RefetchesOnlyInTheLastMinute) {
  using namespace std::chrono_literals;
  auto now = std::chrono::system_clock::time_point(1000h);
  int fetches = 0;
  CachingTokenSource src(
      [&](const core::Context&) -> core::Result<AccessToken> {
        ++fetches;
        return AccessToken{"tok" + std::to_string(fetches), now + 10min};
      },
      [&] { return now; });
  core::Context ctx;
  EXPECT_EQ(*src.Token(ctx), "tok1");
  now += 8min;
  EXPECT_EQ(*src.Token(ctx), "tok1") << "two minutes left: kept";
  now += 1min + 1s;
  EXPECT_EQ(*src.Token(ctx), "tok2") << "under a minute left: fetched again";
  EXPECT_EQ(fetches, 2);
}

// writeIn writes text to rel inside dir, making its folders, and gives the path.
std::string writeIn(const core::testing::TempDir& dir, const std::string& rel, const std::string& text) {
  std::string p = dir / rel;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p) << text;
  return p;
}

TEST(FindDefaultCredentials, SearchOrderAndRefusals) {
  core::testing::TempDir dir("adc-test");
  auto http = std::make_shared<const platform::http::Client>();
  const std::string user =
      R"({"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r","quota_project_id":"qp"})";
  const std::string explicitFile = writeIn(dir, "explicit.json", user);
  writeIn(dir, "gcloud/application_default_credentials.json", R"({"type":"external_account"})");
  writeIn(dir, "home/.config/gcloud/application_default_credentials.json", user);

  const struct {
    const char* name;
    ADCEnv env;
    const char* kind;  // "" : an error
    const char* errPart;
  } cases[] = {
      {"the variable's file first", {explicitFile, dir.path() + "/gcloud", "", ""}, "authorized_user", ""},
      {"a missing variable's file does not fall through",
       {dir.path() + "/nope.json", "", dir.path() + "/home", ""},
       "",
       "cannot read GOOGLE_APPLICATION_CREDENTIALS"},
      {"gcloud's folder from CLOUDSDK_CONFIG",
       {"", dir.path() + "/gcloud", "", ""},
       "",
       "unsupported credentials type \"external_account\""},
      {"gcloud's folder under HOME", {"", "", dir.path() + "/home", ""}, "authorized_user", ""},
      {"the metadata server only when named", {"", "", dir.path() + "/empty", "127.0.0.1:1"}, "metadata", ""},
      {"nothing at all", {"", "", dir.path() + "/empty", ""}, "", "could not find default credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FindDefaultCredentials(c.env, http);
    if (*c.kind == '\0') {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().Text().find(c.errPart), std::string::npos) << got.error().Text();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->kind, c.kind);
    }
  }
}

TEST(CredentialsFromJSON, RefusesPlainHTTPForSecretsAndNeverShowsThem) {
  auto http = std::make_shared<const platform::http::Client>();
  const struct {
    const char* json;
    const char* want;  // "" : accepted
  } cases[] = {
      {R"({"type":"authorized_user","client_id":"c","refresh_token":"SECRET","token_uri":"http://tokens.example/t"})",
       "credentials: token URL http://tokens.example/t must use https (plain http only to a loopback address)"},
      {R"({"type":"authorized_user","client_id":"c","refresh_token":"SECRET","token_uri":"http://127.0.0.1:9/t"})", ""},
      {R"({"type":"service_account","client_email":"a@b","private_key":"SECRET"})",
       "credentials: cannot read the service account's private key"},
      {R"({"type":"impersonated_service_account","service_account_impersonation_url":"https://x/y",)"
       R"("source_credentials":{"type":"impersonated_service_account"}})",
       "credentials: f.json: unsupported credentials type \"impersonated_service_account\""},
      {R"(not json SECRET)", "credentials: f.json is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = CredentialsFromJSON(c.json, "f.json", http);
    if (*c.want == '\0') {
      EXPECT_TRUE(got.has_value());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(got.error().Text().find("SECRET"), std::string::npos);
  }
}

}  // namespace
}  // namespace driver::vertex
