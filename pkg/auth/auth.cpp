#include "pkg/auth/auth.h"

#include "pkg/core/crypto.h"
#include "pkg/core/gotext.h"

namespace auth {

core::Result<std::string> GenerateToken(std::string_view) {
  auto hex = core::RandomHex(24);
  if (!hex) return core::Fail(core::WithPrefix(hex.error(), "failed to generate random token"));
  return "torvex_tok_" + *hex;
}

core::Result<void> TokenRegistry::Register(std::string_view userName, std::string_view token) {
  std::string user(core::TrimSpace(userName));
  std::string tok(core::TrimSpace(token));
  if (user.empty()) return core::Fail(core::Error("username cannot be empty"));
  if (tok.empty()) return core::Fail(core::Error("token cannot be empty"));
  core::WriterLock lock(mu_);
  tokens_[tok] = user;
  return {};
}

std::optional<std::string> TokenRegistry::Authenticate(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  core::ReaderLock lock(mu_);
  // Visit every token whatever matches, so timing says nothing about which.
  const std::string* found = nullptr;
  for (const auto& [tok, user] : tokens_) {
    if (tok.size() != token.size()) continue;
    if (core::ConstantTimeEqual(tok, token)) found = &user;
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

size_t TokenRegistry::Count() const {
  core::ReaderLock lock(mu_);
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
