#pragma once
// Google application-default credentials for the Vertex AI client: where
// they are found, the kinds of file we read, and the bearer tokens they
// give.
//
// Search order (FindDefaultCredentials):
//   1. the file named by GOOGLE_APPLICATION_CREDENTIALS (a file that cannot
//      be read fails here, it does not fall through);
//   2. gcloud's application-default file: $CLOUDSDK_CONFIG, else
//      $HOME/.config/gcloud, joined with "application_default_credentials.json";
//   3. the metadata server, only when GCE_METADATA_HOST names one.
// Nothing found: "credentials: could not find default credentials (...)".
//
// File kinds: "authorized_user" (a refresh-token grant), "service_account"
// (a JWT-bearer grant with an RS256 assertion signed by the file's key) and
// "impersonated_service_account" (a token of the source credentials traded
// at the impersonation URL). Token and impersonation URLs must be https, or
// http to a loopback address; others are refused before anything is sent.
//
// Tokens are cached and fetched again once less than a minute of their life
// is left. Secrets (refresh tokens, keys, assertions, access tokens) never
// appear in an error text or a log line. A refusal by a token endpoint reads
// "credentials: token endpoint refused: <status> <error> (<description>)";
// a failure to reach it keeps the HTTP client's words ("connection refused").

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/platform/http_client.h"

namespace driver::vertex {

inline constexpr std::string_view kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";
inline constexpr std::string_view kDefaultTokenURL = "https://oauth2.googleapis.com/token";

// AccessToken is a bearer token and the moment it stops working.
struct AccessToken {
  std::string token;
  std::chrono::system_clock::time_point expiry;
};

// TokenSource gives the bearer token of each request. Thread-safe.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // Token answers a token with at least a minute of life left, fetching a
  // new one when needed; blocks for the fetch, which ends with ctx.
  virtual core::Result<std::string> Token(const core::Context& ctx) = 0;
};

// Credentials are what was found: how to get tokens, and the project that
// quota is billed to when the file names one (sent as x-goog-user-project).
struct Credentials {
  std::string kind;  // "authorized_user", "service_account", "impersonated_service_account", "metadata"
  std::string quotaProject;
  std::shared_ptr<TokenSource> tokens;
};

// ADCEnv is the environment the search reads, so that tests can give their own.
struct ADCEnv {
  std::string credentialsFile;  // GOOGLE_APPLICATION_CREDENTIALS
  std::string gcloudConfigDir;  // CLOUDSDK_CONFIG
  std::string home;             // HOME
  std::string metadataHost;     // GCE_METADATA_HOST
  static ADCEnv FromProcess();
};

// FindDefaultCredentials searches as the file comment says. It reads files
// but fetches no token. http is shared by every later token fetch.
core::Result<Credentials> FindDefaultCredentials(const ADCEnv& env, std::shared_ptr<const platform::http::Client> http);

// CredentialsFromJSON reads one credentials file's text. source names it in
// errors (a path); the text itself never appears in one.
core::Result<Credentials> CredentialsFromJSON(std::string_view text, const std::string& source,
                                              std::shared_ptr<const platform::http::Client> http);

// SignJWT makes an RS256 JSON Web Token of the header and claims (JSON
// texts) with a PEM private key (PKCS#8 or PKCS#1). Fails with
// "credentials: cannot read the service account's private key" or
// "credentials: cannot sign the assertion"; the key is never shown.
core::Result<std::string> SignJWT(std::string_view headerJSON, std::string_view claimsJSON, std::string_view pemKey);

// Base64URL is unpadded base64url (RFC 4648 section 5).
std::string Base64URL(std::string_view bytes);

// CachingTokenSource fetches through `fetch` and keeps the token until a
// minute before its expiry. The lock is never held during a fetch: two
// callers that both find it stale may both fetch, and the later one stays.
class CachingTokenSource final : public TokenSource {
 public:
  using Fetch = std::function<core::Result<AccessToken>(const core::Context&)>;
  using Now = std::function<std::chrono::system_clock::time_point()>;
  explicit CachingTokenSource(Fetch fetch, Now now = {});
  core::Result<std::string> Token(const core::Context& ctx) override EXCLUDES(mu_);

 private:
  const Fetch fetch_;
  const Now now_;
  core::Mutex mu_;
  std::optional<AccessToken> cached_ GUARDED_BY(mu_);
};

}  // namespace driver::vertex
