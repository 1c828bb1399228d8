#pragma once
// Sign-in of the operator: the session token, the registry the bearer check
// consults, and the verified actor carried in a request's context.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"

namespace auth {

// The context key under which the bearer check stores the verified actor.
inline constexpr std::string_view kActorKey = "torvex_auth_actor";

// GenerateToken makes a fresh session token: "torvex_tok_" and 48 lower-case
// hex digits of 24 secure random bytes (59 characters). The user name plays
// no part. Fails with "failed to generate random token: %w".
core::Result<std::string> GenerateToken(std::string_view userName);

// TokenRegistry maps bearer tokens to user names. Thread-safe.
class TokenRegistry {
 public:
  // Register trims both arguments and maps the token to the user name,
  // replacing an earlier entry for the same token. Errors: "username cannot
  // be empty" (checked first), "token cannot be empty".
  core::Result<void> Register(std::string_view userName, std::string_view token) EXCLUDES(mu_);
  // Authenticate answers the user name of the token, comparing it with
  // every registered token in constant time; an empty token is never found.
  std::optional<std::string> Authenticate(std::string_view token) const EXCLUDES(mu_);
  size_t Count() const EXCLUDES(mu_);

 private:
  mutable core::SharedMutex mu_;
  std::map<std::string, std::string> tokens_ GUARDED_BY(mu_);
};

// WithActor derives a context that carries the verified user name.
core::Context WithActor(const core::Context& ctx, std::string userName);
// ActorFrom reads the verified actor; empty when none is set.
std::string ActorFrom(const core::Context& ctx);

}  // namespace auth
