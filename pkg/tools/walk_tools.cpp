// list_files and grep, over the workspace's one walker (walk.h), which
// opens every entry relative to its folder without following links.

#include <re2/re2.h>

#include "pkg/tools/file_tools.h"
#include "pkg/tools/internal/schema.h"
#include "pkg/workspace/lines.h"
#include "pkg/workspace/safe_path.h"
#include "pkg/workspace/walk.h"

namespace tools {

using workspace::SafePath;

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

// A line that does not fit in 64 KiB together with its "\n" ends the
// search of its file.
constexpr size_t kGrepMaxLine = 65535;

core::Result<SafePath> resolveStart(const workspace::Folder& root, const std::string& path) {
  return workspace::ResolveSafe(root, path.empty() ? "." : path);
}

// The text Go's regexp package gives for a pattern that does not compile.
std::string regexpError(const RE2& re) {
  const char* what = "regexp/syntax: internal error";
  switch (re.error_code()) {
    case RE2::ErrorBadEscape:
      what = "invalid escape sequence";
      break;
    case RE2::ErrorBadCharClass:
      what = "invalid character class";
      break;
    case RE2::ErrorBadCharRange:
      what = "invalid character class range";
      break;
    case RE2::ErrorMissingBracket:
      what = "missing closing ]";
      break;
    case RE2::ErrorMissingParen:
      what = "missing closing )";
      break;
    case RE2::ErrorUnexpectedParen:
      what = "unexpected )";
      break;
    case RE2::ErrorTrailingBackslash:
      what = "trailing backslash at end of expression";
      break;
    case RE2::ErrorRepeatArgument:
      what = "missing argument to repetition operator";
      break;
    case RE2::ErrorRepeatSize:
      what = "invalid repeat count";
      break;
    case RE2::ErrorRepeatOp:
      what = "invalid nested repetition operator";
      break;
    case RE2::ErrorBadPerlOp:
      what = "invalid or unsupported Perl syntax";
      break;
    case RE2::ErrorBadUTF8:
      what = "invalid UTF-8";
      break;
    case RE2::ErrorBadNamedCapture:
      what = "invalid named capture";
      break;
    case RE2::ErrorPatternTooLarge:
      what = "expression too large";
      break;
    default:
      break;
  }
  return fmt::format("error parsing regexp: {}: `{}`", what, re.error_arg());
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
  SafePath sp = TRY(resolveStart(Root, a.path));
  const size_t cap = a.limit >= 1 && a.limit <= 1000 ? static_cast<size_t>(a.limit) : 200;
  std::vector<std::string> entries;
  TRY(workspace::Walk(ctx, sp, {}, [&](const workspace::WalkEntry& e) {
    entries.emplace_back(e.path);
    return entries.size() >= cap ? workspace::Visit::kStop : workspace::Visit::kContinue;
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
  SafePath sp = TRY(resolveStart(Root, a.path));
  const size_t cap = a.limit >= 1 && a.limit <= 500 ? static_cast<size_t>(a.limit) : 100;

  std::vector<std::string> rows;
  TRY(workspace::Walk(ctx, sp, {}, [&](const workspace::WalkEntry& e) {
    // Only regular files: a pipe or device in the workspace must not stall
    // the search, and a link is not followed.
    if (e.type != workspace::EntryType::kFile) return workspace::Visit::kContinue;
    auto f = e.Open();
    if (!f) return workspace::Visit::kContinue;
    workspace::LineReader lines(f->fd(), e.path, kGrepMaxLine, false);
    while (true) {
      auto line = lines.Next(ctx);
      // An unreadable file, or the call's end, ends the search of the file;
      // the walk sees ctx on its next entry.
      if (!line || !*line) break;
      // A line this long is not text a model can use: the file ends there.
      if ((*line)->cut) break;
      std::string_view text = (*line)->text;
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (!RE2::PartialMatch(text, re)) continue;
      rows.push_back(fmt::format("{}:{}: {}", e.path, (*line)->number, text));
      if (rows.size() >= cap) return workspace::Visit::kStop;
    }
    return workspace::Visit::kContinue;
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
