#pragma once
// Files is the studio's editor side of the workspace: a file's read and
// save, the workspace search (ripgrep), and the file the editor has
// focused, which the agent's workspace context names.
//
// A save carries the hash of the text its edit started from; a file
// changed on disk since is never overwritten unasked, and the check and the
// replace are one step per file (workspace::PathLock).
//
// Thread-safe. mu_ guards the focused file; no lock is held while rg runs
// or the disk is read or written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/platform/http.h"
#include "pkg/platform/router.h"
#include "pkg/studio/common.h"

namespace studio {

class Files {
 public:
  // common must outlive this.
  explicit Files(const Common& common) : common_(common) {}
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // Register mounts the file, search and focus routes; a conflicting
  // pattern aborts.
  void Register(http::ServeMux& mux);

  // Focused: the file the editor has focused, workspace-relative and "/"
  // separated; "" for none.
  std::string Focused() const;

 private:
  void handleRead(http::ResponseWriter& w, http::Request& r);
  void handleWrite(http::ResponseWriter& w, http::Request& r);
  void handleSearch(http::ResponseWriter& w, http::Request& r);
  void handleFocus(http::ResponseWriter& w, http::Request& r);

  const Common& common_;

  mutable core::Mutex mu_;
  std::string focused_ GUARDED_BY(mu_);
};

namespace internal {
// One hit of the search: one JSON line of rg's output.
struct SearchHit {
  std::string path;
  int64_t line = 0;
  int64_t col = 0;
  std::string text;
};
constexpr auto JsonFields(const SearchHit*) {
  using core::json::Field;
  return std::make_tuple(Field("path", &SearchHit::path), Field("line", &SearchHit::line),
                         Field("col", &SearchHit::col), Field("text", &SearchHit::text));
}
// One match as rg reported it: the hit, with its text whole (rg's line with
// its line break), and where that line starts in the file (-1 when rg gave
// no offset).
struct RgMatch {
  SearchHit hit;
  int64_t offset = -1;
};
std::optional<RgMatch> parseRgLine(std::string_view line);
}  // namespace internal

}  // namespace studio
