#pragma once
// Git is the studio's git panel over the repository at the workspace root:
// status, one file's diff, the log, staging and commits, and the git runs
// the rest of the studio needs (the head for a check run, the repository's
// name and branch for the agent).
//
// git runs through the process runner under the caller's ctx, in a process
// group of its own. Read-only commands run with git's file-system monitor
// switched off and no external diff, text conversion or filter driver of
// the repository's own config, so opening an untrusted repository runs
// none of its programs; a commit keeps the repository's own hooks. Outputs
// are read in git's NUL-separated forms so that every path comes back byte
// for byte.
//
// Thread-safe: nothing changes after construction. No lock is held while
// git runs, an event is sent or an entry recorded.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json.h"
#include "pkg/core/result.h"
#include "pkg/platform/http.h"
#include "pkg/platform/router.h"
#include "pkg/studio/common.h"

namespace studio {

// branchInfo: the head of git's status.
struct BranchInfo {
  std::string branch;
  std::string upstream;
  int64_t ahead = 0;
  int64_t behind = 0;
  std::string head;
  bool isRepo = false;
};
constexpr auto JsonFields(const BranchInfo*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = BranchInfo;
  return std::make_tuple(Field("branch", &T::branch), OmitEmpty("upstream", &T::upstream), Field("ahead", &T::ahead),
                         Field("behind", &T::behind), Field("head", &T::head), Field("isRepo", &T::isRepo));
}

// fileStatus: one changed path of the status.
struct FileStatus {
  std::string path;
  std::string status;
  bool staged = false;
  std::string index;
  std::string work;
  int64_t added = 0;
  int64_t removed = 0;
  bool conflict = false;
  // Why added and removed count nothing: "binary" (no lines to count) or
  // "too_large" (an untracked file too large to read for its count);
  // empty when they are the file's counts.
  std::string uncounted;
};
constexpr auto JsonFields(const FileStatus*) {
  using core::json::Field;
  using core::json::OmitEmpty;
  using T = FileStatus;
  return std::make_tuple(Field("path", &T::path), Field("status", &T::status), Field("staged", &T::staged),
                         Field("index", &T::index), Field("work", &T::work), Field("added", &T::added),
                         Field("removed", &T::removed), OmitEmpty("conflict", &T::conflict),
                         OmitEmpty("uncounted", &T::uncounted));
}

// The status of the repository at the root.
struct GitStatus {
  BranchInfo branch;
  std::vector<FileStatus> files;
};

class Git {
 public:
  // name and email: the commit author when the repository has none (email
  // "" refuses such a commit). A commit's line goes to its thread in the
  // reporter's store (none: no line). common must outlive this.
  Git(const Common& common, std::string name, std::string email);
  Git(const Git&) = delete;
  Git& operator=(const Git&) = delete;

  // Register mounts the git routes; a conflicting pattern aborts.
  void Register(http::ServeMux& mux);

  // Status: the status of the repository at the root, each file with its
  // line counts against HEAD; the empty summary and no files when git
  // fails. Blocks on git until ctx ends.
  GitStatus Status(const core::Context& ctx);

  // Run runs git with args in the root and gives its output. failure is
  // "git <first arg>: <status>: <stderr>" when git could not run or did not
  // succeed. readOnly adds the guards of a command that changes nothing.
  // Pathspecs are literal, unless magic: then git's pathspec magic is read
  // and globs match only under ":(glob)".
  struct Out {
    std::string out;
    std::string err;  // standard error, trimmed
    std::optional<core::Error> failure;
  };
  Out Run(const core::Context& ctx, const std::vector<std::string>& args, bool readOnly = true, bool magic = false);

 private:
  Out runStdin(const core::Context& ctx, const std::string& input, const std::vector<std::string>& args);
  // dropWriteTemps takes the program's write temporaries out of the index
  // (the files stay); an index without any is left untouched.
  Out dropWriteTemps(const core::Context& ctx);
  core::Result<std::vector<std::string>> cleanPaths(const std::vector<std::string>& paths) const;
  void changed(const http::Request& r, const std::string& action, const std::string& text);
  void writeStatus(http::ResponseWriter& w, const core::Context& ctx);
  void threadLine(const std::string& threadId, const std::string& text);
  void handleStatus(http::ResponseWriter& w, http::Request& r);
  void handleDiff(http::ResponseWriter& w, http::Request& r);
  void handleLog(http::ResponseWriter& w, http::Request& r);
  void handleStage(http::ResponseWriter& w, http::Request& r, bool stage);
  void handleCommit(http::ResponseWriter& w, http::Request& r);

  const Common& common_;
  const std::string name_;
  const std::string email_;
};

// describe: "<verb> all changes", "<verb> <path>" or "<verb> <n> files".
std::string Describe(std::string_view verb, const std::vector<std::string>& paths, bool all);

namespace internal {
// Parsers of the NUL-separated outputs of git.
GitStatus parseStatusZ(std::string_view out);
struct LineCounts {
  int64_t added = 0;
  int64_t removed = 0;
  bool binary = false;  // git counted "-": no lines
};
std::vector<std::pair<std::string, LineCounts>> parseNumstatZ(std::string_view out);
}  // namespace internal

}  // namespace studio
