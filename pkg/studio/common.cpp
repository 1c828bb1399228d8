#include "pkg/studio/common.h"

#include <algorithm>

#include "pkg/auth/auth.h"
#include "pkg/core/filepath.h"

namespace studio {

namespace fp = core::filepath;

namespace {

ActorFunc orSignedIn(ActorFunc actor) {
  if (actor) return actor;
  return [](const http::Request& r) {
    std::string a = auth::ActorFrom(r.ctx);
    return a.empty() ? std::string("operator") : a;
  };
}

}  // namespace

Common::Common(std::string root, const report::Reporter& report, ActorFunc actor, std::function<void()> changed)
    : root_(std::move(root)), report_(report), actor_(orSignedIn(std::move(actor))), changed_(std::move(changed)) {}

core::Result<workspace::SafePath> Common::Resolve(std::string_view p, bool forWrite) const {
  if (p.empty() || p.find('\0') != std::string_view::npos) return core::Fail(ErrPathEscapesWorkspace);
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  // Cleaning as a rooted path keeps every ".." at the top: the candidate is
  // always lexically inside the root.
  std::string rel = fp::Clean("/" + s).substr(1);
  if (rel.empty()) rel = ".";
  auto sp = forWrite ? workspace::ResolveSafeWrite(root_, rel) : workspace::ResolveSafe(root_, rel);
  if (!sp) {
    // A link that cannot be resolved escapes nothing: the system says why.
    if (const auto* link = core::As<workspace::UnresolvedLink>(sp.error())) return core::Fail(link->system);
    if (core::Is(sp.error(), workspace::ErrPathEscapesRoot)) return core::Fail(ErrPathEscapesWorkspace);
    return core::Fail(sp.error());
  }
  return sp;
}

}  // namespace studio
