// list_files and grep: a depth-first walk beneath the workspace that holds
// each folder open by descriptor and opens every entry relative to it
// without following links, so a link swapped in during the walk leads
// nowhere outside.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "pkg/core/filepath.h"
#include "pkg/tools/file_tools.h"
#include "pkg/tools/internal/schema.h"
#include "pkg/tools/safe_path.h"
#include "pkg/tools/workspace_fs.h"

namespace tools {

namespace fp = core::filepath;

namespace {

struct ListArgs {
  std::string path;
  int64_t limit = 0;
};
constexpr auto JsonFields(const ListArgs*) {
  using core::json::Field;
  return std::make_tuple(Field("path", &ListArgs::path), Field("limit", &ListArgs::limit));
}

struct GrepArgs {
  std::string pattern;
  std::string path;
  int64_t limit = 0;
};
constexpr auto JsonFields(const GrepArgs*) {
  using core::json::Field;
  return std::make_tuple(Field("pattern", &GrepArgs::pattern), Field("path", &GrepArgs::path),
                         Field("limit", &GrepArgs::limit));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool skippedFolder(std::string_view name) { return name == ".git" || name == "node_modules" || name == "target"; }

// One entry of the walk that is not a folder. For the starting path itself
// `fd` is already open; otherwise open `name` relative to `dirfd`.
struct Entry {
  int dirfd = -1;
  int fd = -1;
  const char* name = "";
  const std::string& shown;
  bool isLink = false;
};

enum class Visit { kContinue, kStop };
using Visitor = std::function<Visit(const Entry&)>;

struct DirItem {
  std::string name;
  unsigned char type;
};

// walkDir visits the entries of the open folder dirfd in byte order of
// their names. Returns true when the visitor stopped the walk.
core::Result<bool> walkDir(const core::Context& ctx, int dirfd, const std::string& prefix, const Visitor& fn) {
  std::vector<DirItem> items;
  {
    int dupFd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) return false;
    DIR* d = ::fdopendir(dupFd);
    if (d == nullptr) {
      ::close(dupFd);
      return false;  // an unreadable folder is skipped
    }
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      items.push_back({e->d_name, e->d_type});
    }
    ::closedir(d);
  }
  std::sort(items.begin(), items.end(), [](const DirItem& a, const DirItem& b) { return a.name < b.name; });

  std::string shown;
  for (auto& item : items) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    unsigned char type = item.type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirfd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    shown = prefix.empty() ? item.name : prefix + "/" + item.name;
    if (type == DT_DIR) {
      if (skippedFolder(item.name)) continue;
      Fd sub(::openat(dirfd, item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) continue;
      if (TRY(walkDir(ctx, sub.get(), shown, fn))) return true;
      continue;
    }
    Entry entry{dirfd, -1, item.name.c_str(), shown, type == DT_LNK};
    if (fn(entry) == Visit::kStop) return true;
  }
  return false;
}

// walk visits every entry below the resolved starting path that is not a
// folder. A start that cannot be opened yields nothing, unless the tree
// changed under the check (an escape, returned as such).
core::Result<void> walk(const core::Context& ctx, const SafePath& sp, const Visitor& fn) {
  auto start = OpenRead(sp);
  if (!start) {
    if (core::Is(start.error(), ErrPathEscapesRoot)) return core::Fail(start.error());
    return {};
  }
  if (auto err = ctx.Err()) return core::Fail(*err);
  if (!start->IsDir()) {
    Entry entry{-1, start->fd(), "", sp.rel, false};
    fn(entry);
    return {};
  }
  // The skipped names are folders inside the workspace: a workspace that
  // is itself named "target" is still walked.
  if (!sp.rel.empty() && skippedFolder(fp::Base(sp.rel))) return {};
  TRY(walkDir(ctx, start->fd(), sp.rel, fn));
  return {};
}

core::Result<SafePath> resolveStart(const std::string& cwd, const std::string& path) {
  return ResolveSafe(cwd, path.empty() ? "." : path);
}

// The text Go's regexp package gives for a pattern that does not compile.
std::string regexpError(const RE2& re) {
  const char* what = "regexp/syntax: internal error";
  switch (re.error_code()) {
    case RE2::ErrorBadEscape: what = "invalid escape sequence"; break;
    case RE2::ErrorBadCharClass: what = "invalid character class"; break;
    case RE2::ErrorBadCharRange: what = "invalid character class range"; break;
    case RE2::ErrorMissingBracket: what = "missing closing ]"; break;
    case RE2::ErrorMissingParen: what = "missing closing )"; break;
    case RE2::ErrorUnexpectedParen: what = "unexpected )"; break;
    case RE2::ErrorTrailingBackslash: what = "trailing backslash at end of expression"; break;
    case RE2::ErrorRepeatArgument: what = "missing argument to repetition operator"; break;
    case RE2::ErrorRepeatSize: what = "invalid repeat count"; break;
    case RE2::ErrorRepeatOp: what = "invalid nested repetition operator"; break;
    case RE2::ErrorBadPerlOp: what = "invalid or unsupported Perl syntax"; break;
    case RE2::ErrorBadUTF8: what = "invalid UTF-8"; break;
    case RE2::ErrorBadNamedCapture: what = "invalid named capture"; break;
    case RE2::ErrorPatternTooLarge: what = "expression too large"; break;
    default: break;
  }
  return fmt::format("error parsing regexp: {}: `{}`", what, re.error_arg());
}

// scanLines hands each line of the file to fn (without its "\n" and a "\r"
// just before it), numbered from 1, until fn says stop. A line that does
// not fit in 64 KiB together with its "\n" ends the file there. Returns
// true when fn stopped.
constexpr size_t kLineBuffer = 65536;
bool scanLines(int fd, const std::function<bool(std::string_view, int64_t)>& fn) {
  static thread_local std::vector<char> buf(kLineBuffer);
  size_t have = 0;
  int64_t lineNo = 0;
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return fn(line, ++lineNo);
  };
  while (true) {
    ssize_t n = ::read(fd, buf.data() + have, kLineBuffer - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (have > 0) return emit(std::string_view(buf.data(), have));
      return false;
    }
    have += static_cast<size_t>(n);
    size_t from = 0;
    while (const char* nl = static_cast<const char*>(std::memchr(buf.data() + from, '\n', have - from))) {
      size_t at = static_cast<size_t>(nl - buf.data());
      if (emit(std::string_view(buf.data() + from, at - from))) return true;
      from = at + 1;
    }
    if (from == 0 && have == kLineBuffer) return false;  // the line is too long
    std::memmove(buf.data(), buf.data() + from, have - from);
    have -= from;
  }
}

}  // namespace

// ---- list_files

ToolSpec ListFilesTool::Spec() const {
  return {"list_files", "List files in a workspace directory (skips .git and node_modules).",
          internal::ObjectSchema({{"path", "string", ""}, {"limit", "integer", ""}}, {})};
}

core::Result<ToolResult> ListFilesTool::Execute(const core::Context& ctx, std::string_view args) {
  ListArgs a;
  if (!args.empty()) {
    auto r = core::json::Unmarshal<ListArgs>(args);
    if (!r) return core::Fail(core::WithPrefix(r.error(), "list_files invalid args"));
    a = std::move(*r);
  }
  SafePath sp = TRY(resolveStart(Cwd, a.path));
  const size_t cap = a.limit >= 1 && a.limit <= 1000 ? static_cast<size_t>(a.limit) : 200;
  std::vector<std::string> entries;
  TRY(walk(ctx, sp, [&](const Entry& e) {
    entries.push_back(e.shown);
    return entries.size() >= cap ? Visit::kStop : Visit::kContinue;
  }));
  ToolResult res;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) res.output += '\n';
    res.output += entries[i];
  }
  return res;
}

// ---- grep

ToolSpec GrepTool::Spec() const {
  return {"grep", "Search for a regex pattern in workspace files.",
          internal::ObjectSchema({{"pattern", "string", ""}, {"path", "string", ""}, {"limit", "integer", ""}},
                                 {"pattern"})};
}

core::Result<ToolResult> GrepTool::Execute(const core::Context& ctx, std::string_view args) {
  auto decoded = core::json::Unmarshal<GrepArgs>(args);
  if (!decoded) return core::Fail(core::WithPrefix(decoded.error(), "grep invalid args"));
  GrepArgs a = std::move(*decoded);
  if (a.pattern.empty()) return core::Failf("grep: pattern is required");
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(a.pattern, opts);
  if (!re.ok()) {
    core::Error cause(regexpError(re));
    return core::Fail(core::WithPrefix(cause, "grep invalid regex"));
  }
  SafePath sp = TRY(resolveStart(Cwd, a.path));
  const size_t cap = a.limit >= 1 && a.limit <= 500 ? static_cast<size_t>(a.limit) : 100;

  std::vector<std::string> rows;
  TRY(walk(ctx, sp, [&](const Entry& e) {
    if (e.isLink) return Visit::kContinue;
    int fd = e.fd;
    Fd owned;
    if (fd < 0) {
      owned.reset(::openat(e.dirfd, e.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      fd = owned.get();
      if (fd < 0) return Visit::kContinue;
    }
    // Only regular files: a pipe or device in the workspace must not stall the search.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Visit::kContinue;
    bool full = scanLines(fd, [&](std::string_view line, int64_t lineNo) {
      if (!RE2::PartialMatch(line, re)) return false;
      rows.push_back(fmt::format("{}:{}: {}", e.shown, lineNo, line));
      return rows.size() >= cap;
    });
    return full ? Visit::kStop : Visit::kContinue;
  }));
  ToolResult res;
  if (rows.empty()) {
    res.output = "No matches found.";
    return res;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) res.output += '\n';
    res.output += rows[i];
  }
  return res;
}

}  // namespace tools
