/*
 * Finds Google credentials and turns them into token sources that fetch OAuth access tokens on
 * demand. A search through the environment settles on a JSON file or a metadata server; the JSON's
 * type then selects a fetch function, which is wrapped in a CachingTokenSource. Building
 * credentials reads files and checks fields, URLs and keys but sends no request: the network is
 * first used when Token is called. The fetch functions own copies of their settings and share the
 * HTTP client, so they do not depend on the JSON they came from. Impersonation stacks two sources,
 * the outer one asking the inner one for its bearer token.
 */
#include "pkg/driver/google_credentials.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/core/json.h"
#include "pkg/core/time.h"

namespace driver::vertex {

namespace {

using namespace std::chrono_literals;
using core::json::Json;
using SysClock = std::chrono::system_clock;

// A token is taken as stale this long before it expires.
constexpr auto kRefreshEarly = 60s;
// The life asked of a service-account assertion and an impersonated token.
constexpr int64_t kTokenLifeSeconds = 3600;
// The most of a token endpoint's reply that is read.
constexpr size_t kMaxTokenReplyBytes = 1u << 20;

// An unset variable and an empty one both give the empty string, which the search treats as not
// configured. The value is copied because the pointer from getenv may not survive later changes to
// the environment.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Reads the whole file in binary mode, so its bytes arrive unchanged. Failure to open and failure
// while reading are reported separately, each with the path.
core::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Failf("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return core::Failf("read {}: {}", path, std::strerror(errno));
  return ss.str();
}

// A missing key and a value that is not a string both give the empty string, so the required-field
// checks of the callers cover both cases.
std::string stringField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// checkSecretURL: what receives a secret must be https, or http that never
// leaves this machine.
core::Result<void> checkSecretURL(const std::string& url, std::string_view what) {
  auto u = platform::http::ParseURL(url);
  if (!u) return core::Fail(core::Wrapf(u.error(), "credentials: {}: {}", what, u.error().Text()));
  if (u->scheme == "https") return {};
  // The loopback exception lets a token server on the same machine be used without a certificate.
  // Any other scheme or host ends in the error below.
  if (u->scheme == "http" && platform::http::IsLoopbackHost(u->host)) return {};
  return core::Failf("credentials: {} {} must use https (plain http only to a loopback address)", what, url);
}

// postForToken sends one token request and reads {access_token, expires_in}
// or, for the impersonation endpoint, {accessToken, expireTime}.
core::Result<AccessToken> postForToken(const core::Context& ctx, const platform::http::Client& http,
                                       platform::http::ClientRequest req) {
  // The method and the reply limit are set here, so the callers supply just the URL, headers and
  // body.
  req.method = "POST";
  req.maxBodyBytes = kMaxTokenReplyBytes;
  auto resp = http.Do(ctx, req);
  if (!resp) return core::Fail(core::WithPrefix(resp.error(), "oauth2: cannot fetch token"));
  // A reply that is not JSON becomes a null value instead of an error, so a refusal with an HTML
  // page is still reported by its status.
  Json body = core::json::Parse(resp->body).value_or(Json());
  if (resp->status < 200 || resp->status >= 300) {
    // Only the endpoint's error words are kept: the rest of a reply is not ours to show.
    std::string text = fmt::format("credentials: token endpoint refused: {}", resp->status);
    if (body.is_object()) {
      std::string code = stringField(body, "error");
      std::string desc = stringField(body, "error_description");
      // Two error shapes are understood. OAuth endpoints send "error" as a string with
      // "error_description"; Google APIs send an object with "status" and "message". For the
      // object form stringField has returned an empty code, which leads here.
      if (code.empty() && body.contains("error") && body["error"].is_object()) {
        code = stringField(body["error"], "status");
        desc = stringField(body["error"], "message");
      }
      // A 400 with error "invalid_grant" and description "Bad Request" reads "credentials: token
      // endpoint refused: 400 invalid_grant (Bad Request)". The description is cut at 200 bytes.
      if (!code.empty()) text += " " + code;
      if (!desc.empty()) text += " (" + desc.substr(0, 200) + ")";
    }
    return core::Fail(core::Error(std::move(text)));
  }
  if (!body.is_object()) return core::Failf("credentials: token endpoint {} answered no JSON object", req.url);
  AccessToken tok;
  // Taken after the reply has arrived, so a relative lifetime is counted from receipt.
  const auto now = SysClock::now();
  if (std::string t = stringField(body, "access_token"); !t.empty()) {
    tok.token = std::move(t);
    int64_t secs = 0;
    if (auto it = body.find("expires_in"); it != body.end() && it->is_number_integer()) secs = it->get<int64_t>();
    // A token without a stated life is used once: the next request fetches anew.
    tok.expiry = now + std::chrono::seconds(secs);
  } else if (std::string t2 = stringField(body, "accessToken"); !t2.empty()) {
    tok.token = std::move(t2);
    // Starts as already expired. If expireTime is missing or does not parse, the token serves the
    // current request but is not reused from the cache.
    tok.expiry = now;
    if (auto when = core::Time::Parse(stringField(body, "expireTime"))) {
      // The parsed time is in nanoseconds, while the system clock's own tick may be coarser, hence
      // the explicit cast.
      tok.expiry = SysClock::time_point(
          std::chrono::duration_cast<SysClock::duration>(std::chrono::nanoseconds(when->UnixNanos())));
    }
  } else {
    return core::Failf("credentials: token endpoint {} answered no access token", req.url);
  }
  return tok;
}

// What a refresh-token request needs, taken from an "authorized_user" file.
struct UserCreds {
  std::string clientId, clientSecret, refreshToken, tokenURL;
};

// Returns a function that trades the long-lived refresh token for an access token. It holds its
// own copy of the credentials, because it is called long after the JSON is gone. The values are
// form-encoded by EncodeQuery, so special characters in a secret do not break the body.
CachingTokenSource::Fetch userFetch(UserCreds c, std::shared_ptr<const platform::http::Client> http) {
  return [c = std::move(c), http = std::move(http)](const core::Context& ctx) -> core::Result<AccessToken> {
    platform::http::ClientRequest req;
    req.url = c.tokenURL;
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.body = platform::http::EncodeQuery({{"grant_type", {"refresh_token"}},
                                            {"client_id", {c.clientId}},
                                            {"client_secret", {c.clientSecret}},
                                            {"refresh_token", {c.refreshToken}}});
    return postForToken(ctx, *http, std::move(req));
  };
}

// What is needed to sign an assertion, taken from a "service_account" file. The key stays in PEM
// form and is parsed again at each signing.
struct ServiceCreds {
  std::string email, keyId, privateKey, tokenURL;
};

// Returns a function that signs a short-lived JWT with the account's private key and trades it for
// an access token. A new assertion is made at each fetch, since an old one would have expired by
// the time the token needs renewal.
CachingTokenSource::Fetch serviceFetch(ServiceCreds c, std::shared_ptr<const platform::http::Client> http) {
  return [c = std::move(c), http = std::move(http)](const core::Context& ctx) -> core::Result<AccessToken> {
    Json header = Json::object();
    header["alg"] = "RS256";
    header["typ"] = "JWT";
    // The key id only tells the server which public key to verify with, so it is left out when the
    // file has none.
    if (!c.keyId.empty()) header["kid"] = c.keyId;
    const int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(SysClock::now().time_since_epoch()).count();
    Json claims = Json::object();
    claims["iss"] = c.email;
    claims["scope"] = kCloudPlatformScope;
    // The audience must be the endpoint the assertion is sent to, so it comes from the same
    // tokenURL as the request below.
    claims["aud"] = c.tokenURL;
    claims["iat"] = iat;
    // Both times are whole seconds since the epoch: issued at 1700000000, the assertion expires at
    // 1700003600.
    claims["exp"] = iat + kTokenLifeSeconds;
    std::string assertion = TRY(SignJWT(header.dump(), claims.dump(), c.privateKey));
    platform::http::ClientRequest req;
    req.url = c.tokenURL;
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.body = platform::http::EncodeQuery(
        {{"grant_type", {"urn:ietf:params:oauth:grant-type:jwt-bearer"}}, {"assertion", {assertion}}});
    return postForToken(ctx, *http, std::move(req));
  };
}

// Declared ahead because impersonated and fromObject call each other.
core::Result<Credentials> fromObject(const Json& j, const std::string& source,
                                     std::shared_ptr<const platform::http::Client> http, bool nested);

// Builds credentials that act as another service account. The source credentials inside the JSON
// give a first token, and the impersonation endpoint exchanges it for one of the target account.
core::Result<Credentials> impersonated(const Json& j, const std::string& source,
                                       std::shared_ptr<const platform::http::Client> http) {
  std::string url = stringField(j, "service_account_impersonation_url");
  if (url.empty()) return core::Failf("credentials: {}: no service_account_impersonation_url", source);
  // This URL comes from the file and will receive the source account's bearer token, so it is
  // checked before any request can be made.
  TRY(checkSecretURL(url, "impersonation URL"));
  auto it = j.find("source_credentials");
  if (it == j.end() || !it->is_object()) return core::Failf("credentials: {}: no source_credentials", source);
  // Passing nested as true makes fromObject reject a source that is itself an impersonation, which
  // limits the recursion to one level. The client is passed by copy because the fetch function
  // below still needs it.
  Credentials src = TRY(fromObject(*it, source, http, true));
  std::vector<std::string> delegates;
  if (auto d = j.find("delegates"); d != j.end() && d->is_array()) {
    for (const auto& v : *d) {
      // Entries that are not strings are dropped silently; a missing list gives an empty one.
      if (v.is_string()) delegates.push_back(v.get<std::string>());
    }
  }
  auto srcTokens = src.tokens;
  auto fetch = [url, delegates, srcTokens, http](const core::Context& ctx) -> core::Result<AccessToken> {
    // The source has a cache of its own, so renewing the impersonated token does not necessarily
    // fetch a new source token. If the source fails, its error is returned and the endpoint is not
    // called.
    std::string bearer = TRY(srcTokens->Token(ctx));
    Json body = Json::object();
    body["delegates"] = delegates;
    body["scope"] = Json::array({std::string(kCloudPlatformScope)});
    // This endpoint takes the lifetime as a string of seconds with a unit, here "3600s".
    body["lifetime"] = fmt::format("{}s", kTokenLifeSeconds);
    platform::http::ClientRequest req;
    req.url = url;
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Authorization", "Bearer " + bearer);
    req.body = body.dump();
    return postForToken(ctx, *http, std::move(req));
  };
  Credentials out;
  out.kind = "impersonated_service_account";
  // The quota project is the one of the outer JSON; one set in the source credentials is not used.
  out.quotaProject = stringField(j, "quota_project_id");
  out.tokens = std::make_shared<CachingTokenSource>(std::move(fetch));
  return out;
}

// Chooses the kind of credentials by the "type" field and checks what that kind requires, so an
// incomplete file fails here and not at the first token request. The source name is used just for
// error texts.
core::Result<Credentials> fromObject(const Json& j, const std::string& source,
                                     std::shared_ptr<const platform::http::Client> http, bool nested) {
  const std::string type = stringField(j, "type");
  Credentials out;
  out.kind = type;
  out.quotaProject = stringField(j, "quota_project_id");
  if (type == "authorized_user") {
    UserCreds c{stringField(j, "client_id"), stringField(j, "client_secret"), stringField(j, "refresh_token"),
                stringField(j, "token_uri")};
    // The token endpoint is optional in the file. The default is filled in before the URL check,
    // so both origins go through the same test.
    if (c.tokenURL.empty()) c.tokenURL = std::string(kDefaultTokenURL);
    if (c.clientId.empty() || c.refreshToken.empty()) {
      return core::Failf("credentials: {}: authorized_user needs client_id and refresh_token", source);
    }
    TRY(checkSecretURL(c.tokenURL, "token URL"));
    out.tokens = std::make_shared<CachingTokenSource>(userFetch(std::move(c), std::move(http)));
    return out;
  }
  if (type == "service_account") {
    ServiceCreds c{stringField(j, "client_email"), stringField(j, "private_key_id"), stringField(j, "private_key"),
                   stringField(j, "token_uri")};
    if (c.tokenURL.empty()) c.tokenURL = std::string(kDefaultTokenURL);
    if (c.email.empty() || c.privateKey.empty()) {
      return core::Failf("credentials: {}: service_account needs client_email and private_key", source);
    }
    TRY(checkSecretURL(c.tokenURL, "token URL"));
    // A key that cannot sign fails now rather than at the first request.
    TRY(SignJWT("{}", "{}", c.privateKey));
    out.tokens = std::make_shared<CachingTokenSource>(serviceFetch(std::move(c), std::move(http)));
    return out;
  }
  // A nested impersonation does not enter here and ends as an unsupported type below.
  if (type == "impersonated_service_account" && !nested) return impersonated(j, source, std::move(http));
  if (type.empty()) return core::Failf("credentials: {}: no credentials type", source);
  return core::Failf("credentials: {}: unsupported credentials type {}", source, core::Quote(type));
}

// Builds credentials from the metadata server of a Google Cloud machine, which hands out tokens
// for the default service account. The request needs no secret of its own, and no quota project is
// set.
core::Result<Credentials> metadataCredentials(const std::string& host,
                                              std::shared_ptr<const platform::http::Client> http) {
  const std::string url = "http://" + host + "/computeMetadata/v1/instance/service-accounts/default/token";
  auto fetch = [url, http](const core::Context& ctx) -> core::Result<AccessToken> {
    platform::http::ClientRequest req;
    req.method = "GET";
    req.url = url;
    // The metadata server refuses requests without this header; it shows that the request was made
    // on purpose.
    req.header.Set("Metadata-Flavor", "Google");
    req.maxBodyBytes = kMaxTokenReplyBytes;
    auto resp = http->Do(ctx, req);
    if (!resp) return core::Fail(core::WithPrefix(resp.error(), "compute: cannot fetch token"));
    if (resp->status != 200) return core::Failf("credentials: metadata server refused: {}", resp->status);
    Json body = core::json::Parse(resp->body).value_or(Json());
    std::string token = body.is_object() ? stringField(body, "access_token") : std::string();
    if (token.empty()) return core::Failf("credentials: metadata server answered no access token");
    int64_t secs = 0;
    // The token was found, so body is known to be an object here. Without an integer expires_in
    // the life is 0 and the token is not reused from the cache.
    if (auto it = body.find("expires_in"); it != body.end() && it->is_number_integer()) secs = it->get<int64_t>();
    return AccessToken{std::move(token), SysClock::now() + std::chrono::seconds(secs)};
  };
  Credentials out;
  out.kind = "metadata";
  out.tokens = std::make_shared<CachingTokenSource>(std::move(fetch));
  return out;
}

// These deleters let unique_ptr own the OpenSSL objects, so each early return in SignJWT releases
// what was created up to that point.
struct EvpKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Takes the variables in one place, so the search itself depends on the struct and can be given
// other values. The initialisers are positional and must follow the order of the struct's fields.
ADCEnv ADCEnv::FromProcess() {
  return ADCEnv{envValue("GOOGLE_APPLICATION_CREDENTIALS"), envValue("CLOUDSDK_CONFIG"), envValue("HOME"),
                envValue("GCE_METADATA_HOST")};
}

// Base64 with the URL alphabet and without "=" padding, as JWTs require. Three bytes become four
// characters: "Man" gives "TWFu", "Ma" gives "TWE" and "M" gives "TQ".
std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // The cast through unsigned char matters: where char is signed, a byte of 0x80 or more would
  // otherwise be sign-extended and spoil the neighbouring bits.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left over is 8 bits, which take two characters, the second filled up with four zero
  // bits. Two bytes are 16 bits and take three characters.
  if (bytes.size() - i == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    for (int s : {18, 12, 6}) out += kAlphabet[(v >> s) & 63];
  }
  return out;
}

// Produces header.claims.signature, each part Base64URL, signed with RSA and SHA-256. The caller's
// header must name RS256 to match, because the JSON is encoded as given and not inspected.
core::Result<std::string> SignJWT(std::string_view headerJSON, std::string_view claimsJSON, std::string_view pemKey) {
  // The BIO reads the caller's memory without copying it, so pemKey has to stay valid until the
  // key is parsed.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pemKey.data(), static_cast<int>(pemKey.size())));
  if (!bio) return core::Failf("credentials: cannot read the service account's private key");
  std::unique_ptr<EVP_PKEY, EvpKeyDeleter> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // An EC or other key may parse well but cannot produce an RS256 signature, so it is rejected
  // with the same message as an unreadable one.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return core::Failf("credentials: cannot read the service account's private key");
  }
  const std::string signingInput = Base64URL(headerJSON) + "." + Base64URL(claimsJSON);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
  size_t sigLen = 0;
  // Called without an output buffer, EVP_DigestSign only reports the largest size the signature
  // can have. The second call below does the signing.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &sigLen, reinterpret_cast<const unsigned char*>(signingInput.data()),
                     signingInput.size()) != 1) {
    return core::Failf("credentials: cannot sign the assertion");
  }
  std::string sig(sigLen, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &sigLen,
                     reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) != 1) {
    return core::Failf("credentials: cannot sign the assertion");
  }
  // The second call stores the real length, which may be smaller than the reported maximum;
  // surplus zero bytes would make the signature invalid.
  sig.resize(sigLen);
  return signingInput + "." + Base64URL(sig);
}

// Without a clock of its own the source uses the system clock; passing one lets the expiry rule be
// tested without waiting.
CachingTokenSource::CachingTokenSource(Fetch fetch, Now now)
    : fetch_(std::move(fetch)), now_(now ? std::move(now) : Now([] { return SysClock::now(); })) {}

// Returns the cached token while it is fresh, otherwise fetches a new one and stores it. The mutex
// guards the cache alone and is not held during the fetch, so a slow endpoint does not block
// callers on the lock. Callers that find the token stale at the same time may therefore each
// fetch, and the last to finish leaves its token in the cache.
core::Result<std::string> CachingTokenSource::Token(const core::Context& ctx) {
  {
    core::MutexLock lock(mu_);
    // The early margin keeps a token from expiring on its way to the service. One with a life of
    // 3600 seconds is served for just under 3540 seconds; one with a life of 60 seconds or less is
    // fetched again at each call.
    if (cached_ && now_() + kRefreshEarly < cached_->expiry) return cached_->token;
  }
  // A failed fetch returns here and leaves the cache as it was, so the next call tries again.
  AccessToken fresh = TRY(fetch_(ctx));
  // Copied before fresh is moved into the cache, and returned from the copy because another caller
  // may replace the cached token once the lock is released.
  std::string token = fresh.token;
  {
    core::MutexLock lock(mu_);
    cached_ = std::move(fresh);
  }
  return token;
}

core::Result<Credentials> CredentialsFromJSON(std::string_view text, const std::string& source,
                                              std::shared_ptr<const platform::http::Client> http) {
  // Text that does not parse becomes a null value and is reported by the same error as JSON that
  // is not an object.
  Json j = core::json::Parse(text).value_or(Json());
  if (!j.is_object()) return core::Failf("credentials: {} is not a JSON object", source);
  return fromObject(j, source, std::move(http), false);
}

// Searches in a fixed order: the file named by the environment, the gcloud configuration
// directory, then the metadata server. The first place that exists decides. A file that is found
// but unreadable or invalid is an error and does not lead on to the next place, so a mistake in it
// cannot silently switch to another identity.
core::Result<Credentials> FindDefaultCredentials(const ADCEnv& env,
                                                 std::shared_ptr<const platform::http::Client> http) {
  if (!env.credentialsFile.empty()) {
    auto text = readFile(env.credentialsFile);
    if (!text) {
      return core::Fail(core::Wrapf(text.error(), "credentials: cannot read GOOGLE_APPLICATION_CREDENTIALS: {}",
                                    text.error().Text()));
    }
    return CredentialsFromJSON(*text, env.credentialsFile, std::move(http));
  }
  std::string dir = env.gcloudConfigDir;
  // A configured gcloud directory takes precedence over the home directory. With home "/home/u"
  // the file looked for is /home/u/.config/gcloud/application_default_credentials.json.
  if (dir.empty() && !env.home.empty()) dir = core::filepath::Join({env.home, ".config", "gcloud"});
  if (!dir.empty()) {
    const std::string path = core::filepath::Join({dir, "application_default_credentials.json"});
    std::error_code ec;
    // The error_code form does not throw. If the path cannot be examined, it counts as absent and
    // the search goes on.
    if (std::filesystem::exists(path, ec)) {
      auto text = readFile(path);
      if (!text) return core::Fail(core::WithPrefix(text.error(), "credentials"));
      return CredentialsFromJSON(*text, path, std::move(http));
    }
  }
  // The metadata server is used only when its host is configured; no default address is probed, so
  // a machine without one gets the error below at once.
  if (!env.metadataHost.empty()) return metadataCredentials(env.metadataHost, std::move(http));
  return core::Failf(
      "credentials: could not find default credentials (set GOOGLE_APPLICATION_CREDENTIALS, or run gcloud auth "
      "application-default login)");
}

}  // namespace driver::vertex
