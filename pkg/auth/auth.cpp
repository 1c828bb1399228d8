#include "pkg/auth/auth.h"

#include <openssl/evp.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <mutex>
#include <vector>

#include "pkg/core/gotext.h"

namespace auth {

core::Result<std::string> RandomHex(size_t n) {
  std::vector<unsigned char> buf(n);
  if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return core::Fail(core::Error(std::string("crypto/rand: ") + text));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : buf) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

core::Result<std::string> GenerateToken(std::string_view) {
  auto hex = RandomHex(24);
  if (!hex) return core::Fail(core::WithPrefix(hex.error(), "failed to generate random token"));
  return "torvex_tok_" + *hex;
}

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); i++) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

core::Result<void> TokenRegistry::Register(std::string_view userName, std::string_view token) {
  std::string user(core::TrimSpace(userName));
  std::string tok(core::TrimSpace(token));
  if (user.empty()) return core::Fail(core::Error("username cannot be empty"));
  if (tok.empty()) return core::Fail(core::Error("token cannot be empty"));
  std::unique_lock lock(mu_);
  tokens_[tok] = user;
  return {};
}

std::optional<std::string> TokenRegistry::Authenticate(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  // Visit every token whatever matches, so timing says nothing about which.
  const std::string* found = nullptr;
  for (const auto& [tok, user] : tokens_) {
    if (tok.size() != token.size()) continue;
    if (ConstantTimeEqual(tok, token)) found = &user;
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

size_t TokenRegistry::Count() const {
  std::shared_lock lock(mu_);
  return tokens_.size();
}

core::Context WithActor(const core::Context& ctx, std::string userName) {
  return core::WithValue(ctx, std::string(kActorKey), std::move(userName));
}

std::string ActorFrom(const core::Context& ctx) {
  const std::string* v = ctx.Value<std::string>(kActorKey);
  return v == nullptr ? std::string() : *v;
}

}  // namespace auth
