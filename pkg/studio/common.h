#pragma once
// What every part of the studio shares: the workspace root, the confining
// of client paths to it, who acts in a request, and the reporter through
// which each part tells the program what it did. Made once by the studio
// before its parts, which keep a reference to it; fixed afterwards and safe
// from any thread.
//
// Every path from a client goes through Resolve before it touches the disk,
// and every file access goes through pkg/workspace (no link followed past
// the check).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/result.h"
#include "pkg/platform/http.h"
#include "pkg/report/report.h"
#include "pkg/workspace/safe_path.h"

namespace studio {

namespace http = platform::http;

// ErrPathEscapesWorkspace: every refusal of Resolve that is a containment
// refusal; compared with core::Is.
inline const core::Error ErrPathEscapesWorkspace = core::NewSentinel("path escapes workspace");

// LooksBinary: a NUL among the first 8000 bytes, as git tells binary
// from text. The editor does not open such a file and no line of it is
// counted.
inline bool LooksBinary(std::string_view content) {
  return content.substr(0, 8000).find('\0') != std::string_view::npos;
}

// Who acts in a request.
using ActorFunc = std::function<std::string(const http::Request&)>;

class Common {
 public:
  // root: the workspace with every link resolved. actor: none names the
  // signed-in actor, else "operator". report must outlive this.
  // changed: called by WorkspaceChanged (none: nothing); it may only be
  // called once the studio is built.
  Common(std::string root, const report::Reporter& report, ActorFunc actor, std::function<void()> changed = {});

  // The workspace root with every link resolved; fixed.
  const std::string& Root() const { return root_; }

  // Resolve confines a client path to the workspace: backslashes become
  // slashes, the path is cleaned as if rooted (so ../x names root/x), and
  // every link on the existing part is resolved. Errors:
  // ErrPathEscapesWorkspace (empty, NUL, or a link leading outside), or the
  // system's text for a link that cannot be resolved. forWrite also refuses
  // a target that is itself a link.
  core::Result<workspace::SafePath> Resolve(std::string_view p, bool forWrite = false) const;

  // Actor: who acts in the request.
  std::string Actor(const http::Request& r) const { return actor_(r); }

  const report::Reporter& Report() const { return report_; }
  // WorkspaceChanged: a part of the studio has just changed files of the
  // workspace (a save, a plan applied), so that what was learnt about the
  // workspace before, such as the last checks run, is known to be older.
  void WorkspaceChanged() const {
    if (changed_) changed_();
  }

  // Event: a runtime event of that type and summary (Reporter::Event).
  void Event(const std::string& type, const std::string& summary,
             const std::optional<core::json::Json>& payload = std::nullopt) const {
    report_.Event(type, summary, payload);
  }
  // Audit records an entry of the request's actor, id "<prefix>_<unique>";
  // the request's end does not cut the write short.
  void Audit(const http::Request& r, std::string_view prefix, const std::string& action,
             const std::string& details) const {
    report_.Audit(r.ctx, prefix, Actor(r), action, details);
  }

 private:
  const std::string root_;
  const report::Reporter& report_;
  const ActorFunc actor_;
  const std::function<void()> changed_;
};

}  // namespace studio
