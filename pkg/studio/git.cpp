#include "pkg/studio/git.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/core/ids.h"
#include "pkg/models/models.h"
#include "pkg/platform/process.h"
#include "pkg/tools/agent_env.h"
#include "pkg/workspace/file.h"

namespace studio {

namespace fp = core::filepath;
using core::json::Json;

namespace {

constexpr size_t kPathsBodyLimit = 1u << 20;
constexpr size_t kCommitBodyLimit = 17408;
constexpr size_t kMaxMessage = 16384;
constexpr size_t kMaxPaths = 2000;
// Each text of a diff answer on its own: the most the editor opens and
// saves, so that every file it can save can also be compared with HEAD.
constexpr size_t kDiffSideLimit = 4u << 20;
constexpr size_t kUntrackedCountLimit = 2u << 20;
constexpr auto kCommitDeadline = std::chrono::seconds(120);

std::vector<std::string_view> splitNul(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t z; (z = s.find('\0', start)) != std::string_view::npos; start = z + 1)
    out.push_back(s.substr(start, z - start));
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// splitN splits at single spaces into at most n fields, the last keeping the rest.
std::vector<std::string_view> splitN(std::string_view s, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos) break;
    out.push_back(s.substr(0, sp));
    s.remove_prefix(sp + 1);
  }
  out.push_back(s);
  return out;
}

int64_t atoiOr0(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // More digits than a count can hold are no count either.
    if (v > (std::numeric_limits<int64_t>::max() - 9) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

struct PathsBody {
  std::vector<std::string> paths;
  bool all = false;
};
constexpr auto JsonFields(const PathsBody*) {
  using core::json::Field;
  return std::make_tuple(Field("paths", &PathsBody::paths), Field("all", &PathsBody::all));
}

struct CommitBody {
  std::string message;
  std::string threadId;
};
constexpr auto JsonFields(const CommitBody*) {
  using core::json::Field;
  return std::make_tuple(Field("message", &CommitBody::message), Field("threadId", &CommitBody::threadId));
}

// decodeStrict reads a body through limit and decodes it, refusing unknown
// members; any failure is nullopt.
template <class T>
std::optional<T> decodeStrict(http::Request& r, size_t limit) {
  if (!r.ReadBody(limit)) return std::nullopt;
  core::json::DecodeOptions opts;
  opts.disallowUnknownFields = true;
  auto v = core::json::Unmarshal<T>(r.body, opts);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The environment variables the filter guards read their values from.
constexpr const char* kEmptyVar = "TORVEX_GIT_EMPTY";
constexpr const char* kFalseVar = "TORVEX_GIT_FALSE";

// filterGuards gives the options that switch off every filter driver the
// repository's own config defines (its local and worktree files and what
// they include): status and diff read work-tree files through the filter
// that .gitattributes selects, and git 2.39 cannot be told to ignore the
// attributes. Each driver loses its clean, smudge and process programs and
// is no longer required, so git reads the file as it is. The options go
// through --config-env, which (unlike -c) takes a name holding "=". The
// system and global files are the operator's: their drivers stay. The
// query itself only reads config, which runs no program; when it fails
// there is nothing to switch off (no repository, or a config git refuses,
// which the command itself then refuses too).
std::vector<std::string> filterGuards(const core::Context& ctx, const std::string& root,
                                      const std::vector<std::string>& env) {
  platform::ProcessOptions opts;
  opts.argv = {"git", "config", "-z", "--show-scope", "--get-regexp", "^filter\\."};
  opts.env = env;
  opts.dir = root;
  opts.discardStderr = true;
  std::string out;
  auto st = platform::Run(ctx, opts, [&](std::string_view b) { out.append(b); }, nullptr);
  if (!st || !st->Success()) return {};
  // Records come in pairs: the scope, then the key (a newline and the value
  // follow when there is one).
  std::set<std::string> names;
  const auto recs = splitNul(out);
  for (size_t i = 0; i + 1 < recs.size(); i += 2) {
    if (recs[i] != "local" && recs[i] != "worktree") continue;
    std::string_view key = recs[i + 1].substr(0, recs[i + 1].find('\n'));
    const size_t dot = key.rfind('.');
    if (dot == std::string_view::npos || dot <= 7) continue;  // "filter.<name>.<key>", name not empty
    names.emplace(key.substr(7, dot - 7));
  }
  std::vector<std::string> args;
  for (const auto& name : names) {
    for (const char* key : {"clean", "smudge", "process"}) {
      args.push_back(fmt::format("--config-env=filter.{}.{}={}", name, key, kEmptyVar));
    }
    args.push_back(fmt::format("--config-env=filter.{}.required={}", name, kFalseVar));
  }
  return args;
}

// Subcommands that read work-tree files (and so their filters).
bool readsWorkTree(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "status" || args[0] == "diff");
}

}  // namespace

namespace internal {

GitStatus parseStatusZ(std::string_view out) {
  GitStatus st;
  st.branch.isRepo = true;
  const auto recs = splitNul(out);
  for (size_t i = 0; i < recs.size(); ++i) {
    std::string_view line = recs[i];
    auto rest = [&](std::string_view prefix) { return line.substr(prefix.size()); };
    if (line.starts_with("# branch.head ")) {
      st.branch.branch = rest("# branch.head ");
    } else if (line.starts_with("# branch.oid ")) {
      st.branch.head = rest("# branch.oid ").substr(0, 7);
    } else if (line.starts_with("# branch.upstream ")) {
      st.branch.upstream = rest("# branch.upstream ");
    } else if (line.starts_with("# branch.ab ")) {
      auto f = splitN(rest("# branch.ab "), 3);
      if (f.size() == 2) {
        std::string_view a = f[0], b = f[1];
        if (a.starts_with('+')) a.remove_prefix(1);
        if (b.starts_with('-')) b.remove_prefix(1);
        st.branch.ahead = atoiOr0(a);
        st.branch.behind = atoiOr0(b);
      }
    } else if (line.starts_with("1 ") || line.starts_with("2 ")) {
      const bool renamed = line[0] == '2';
      // In the NUL form a rename's entry has one more field (the score)
      // and its original path follows as a record of its own.
      auto f = splitN(line, renamed ? 10 : 9);
      if (renamed) ++i;
      if (f.size() < (renamed ? 10u : 9u) || f[1].size() != 2) continue;
      FileStatus fs;
      fs.path = f.back();
      const char x = f[1][0], y = f[1][1];
      if (y != '.') {
        fs.status = std::string(1, y);
      } else {
        fs.status = std::string(1, x);
        fs.staged = true;
      }
      if (x != '.') fs.index = std::string(1, x);
      if (y != '.') fs.work = std::string(1, y);
      st.files.push_back(std::move(fs));
    } else if (line.starts_with("u ")) {
      auto f = splitN(line, 11);
      if (f.size() < 11) continue;
      FileStatus fs;
      fs.path = f.back();
      fs.status = "C";
      fs.work = "C";
      fs.conflict = true;
      st.files.push_back(std::move(fs));
    } else if (line.starts_with("? ")) {
      FileStatus fs;
      fs.path = rest("? ");
      // A save in flight is no change of the person's: staging skips it.
      if (workspace::IsWriteTempName(fp::Base(fs.path))) continue;
      fs.status = "U";
      fs.work = "U";
      st.files.push_back(std::move(fs));
    }
  }
  return st;
}

std::vector<std::pair<std::string, LineCounts>> parseNumstatZ(std::string_view out) {
  std::vector<std::pair<std::string, LineCounts>> counts;
  const auto recs = splitNul(out);
  for (size_t i = 0; i < recs.size(); ++i) {
    std::string_view rec = recs[i];
    size_t t1 = rec.find('\t');
    size_t t2 = t1 == std::string_view::npos ? t1 : rec.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    std::string path(rec.substr(t2 + 1));
    // A rename: an empty path here, then the old and the new path.
    if (path.empty()) {
      if (i + 2 >= recs.size()) break;
      path = recs[i + 2];
      i += 2;
    }
    // A binary file counts "-", which reads as 0 and marks it binary.
    counts.emplace_back(
        std::move(path),
        LineCounts{atoiOr0(rec.substr(0, t1)), atoiOr0(rec.substr(t1 + 1, t2 - t1 - 1)), rec.substr(0, t1) == "-"});
  }
  return counts;
}

}  // namespace internal

Git::Git(const Common& common, std::string name, std::string email)
    : common_(common), name_(std::move(name)), email_(std::move(email)) {}

void Git::Register(http::ServeMux& mux) {
  mux.Handle("GET /api/studio/git/status", [this](http::ResponseWriter& w, http::Request& r) { handleStatus(w, r); });
  mux.Handle("GET /api/studio/git/diff", [this](http::ResponseWriter& w, http::Request& r) { handleDiff(w, r); });
  mux.Handle("GET /api/studio/git/log", [this](http::ResponseWriter& w, http::Request& r) { handleLog(w, r); });
  mux.Handle("POST /api/studio/git/stage",
             [this](http::ResponseWriter& w, http::Request& r) { handleStage(w, r, true); });
  mux.Handle("POST /api/studio/git/unstage",
             [this](http::ResponseWriter& w, http::Request& r) { handleStage(w, r, false); });
  mux.Handle("POST /api/studio/git/commit", [this](http::ResponseWriter& w, http::Request& r) { handleCommit(w, r); });
}

std::string Describe(std::string_view verb, const std::vector<std::string>& paths, bool all) {
  if (all) return fmt::format("{} all changes", verb);
  if (paths.size() == 1) return fmt::format("{} {}", verb, paths[0]);
  return fmt::format("{} {} files", verb, paths.size());
}

Git::Out Git::Run(const core::Context& ctx, const std::vector<std::string>& args, bool readOnly, bool magic) {
  platform::ProcessOptions opts;
  // The monitor off through the environment's config, which outranks the
  // repository's: a hostile repository's fsmonitor never starts.
  std::vector<std::string> env = tools::GitGuardedEnv();
  opts.argv = {"git", "-c", "core.quotepath=off"};
  if (readOnly) {
    opts.argv.push_back("--no-optional-locks");
    if (readsWorkTree(args)) {
      auto guards = filterGuards(ctx, common_.Root(), env);
      opts.argv.insert(opts.argv.end(), guards.begin(), guards.end());
      env.push_back(fmt::format("{}=", kEmptyVar));
      env.push_back(fmt::format("{}=false", kFalseVar));
    }
  }
  // Literal pathspecs: a name with glob or magic characters names only
  // itself. Set through the environment, so that the subcommand stays the
  // first argument and names the command in the error text; the other
  // global pathspec modes are dropped, since git refuses them beside it.
  std::erase_if(env, [](const std::string& e) {
    const std::string_view name = std::string_view(e).substr(0, e.find('='));
    return name.starts_with("GIT_") && name.ends_with("_PATHSPECS");
  });
  // With magic the caller marks each outside path ":(literal)", and a
  // pattern without ":(glob)" still matches no wildcard.
  env.push_back(magic ? "GIT_NOGLOB_PATHSPECS=1" : "GIT_LITERAL_PATHSPECS=1");
  opts.env = std::move(env);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.dir = common_.Root();
  Out out;
  auto st = platform::Run(
      ctx, opts, [&](std::string_view b) { out.out.append(b); }, [&](std::string_view b) { out.err.append(b); });
  out.err = std::string(core::TrimSpace(out.err));
  const std::string first = args.empty() ? "" : args[0];
  if (!st) {
    out.failure = core::Errorf("git {}: {}: {}", first, st.error().Text(), out.err);
  } else if (!st->Success()) {
    out.failure = core::Errorf("git {}: {}: {}", first, st->Text(), out.err);
  }
  return out;
}

Git::Out Git::runStdin(const core::Context& ctx, const std::string& input, const std::vector<std::string>& args) {
  platform::ProcessOptions opts;
  opts.argv = {"git", "-c", "core.quotepath=off"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = tools::GitGuardedEnv();
  opts.dir = common_.Root();
  opts.stdinData = input;
  Out out;
  std::string errText;
  auto st = platform::Run(
      ctx, opts, [&](std::string_view b) { out.out.append(b); }, [&](std::string_view b) { errText.append(b); });
  if (!st) {
    out.failure = core::Errorf("git: {}", st.error().Text());
  } else if (!st->Success()) {
    out.failure = core::Errorf("git: {}", ctx.Err() ? ctx.Err()->Text() : st->Text());
  }
  if (out.failure) out.out += errText;
  out.err = std::string(core::TrimSpace(errText));
  return out;
}

GitStatus Git::Status(const core::Context& ctx) {
  // A submodule's changed files are not looked into: git would run a status
  // inside it, under its own config, whose filters the guards do not know.
  // A submodule at another commit is still listed.
  Out st =
      Run(ctx, {"status", "--porcelain=v2", "--branch", "--untracked-files=all", "-z", "--ignore-submodules=dirty"});
  if (st.failure) return {};
  GitStatus status = internal::parseStatusZ(st.out);

  Out num =
      Run(ctx, {"diff", "HEAD", "--numstat", "-z", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty"});
  // Without a diff against HEAD (a repository without commits) no file has
  // line counts, untracked ones included.
  if (!num.failure) {
    std::map<std::string, internal::LineCounts> counts;
    for (auto& [path, c] : internal::parseNumstatZ(num.out)) counts[path] = c;
    for (auto& f : status.files) {
      if (auto it = counts.find(f.path); it != counts.end()) {
        f.added = it->second.added;
        f.removed = it->second.removed;
        if (it->second.binary) f.uncounted = "binary";
      } else if (f.status == "U") {
        auto sp = common_.Resolve(f.path);
        if (!sp) continue;
        auto got = workspace::ReadBounded(*sp, kUntrackedCountLimit - 1);
        if (got.state == workspace::ReadState::kTooLarge) {
          f.uncounted = "too_large";
        } else if (got.state == workspace::ReadState::kRead && LooksBinary(got.content)) {
          f.uncounted = "binary";
        } else if (got.state == workspace::ReadState::kRead) {
          f.added = static_cast<int64_t>(std::count(got.content.begin(), got.content.end(), '\n'));
        }
      }
    }
  }
  std::sort(status.files.begin(), status.files.end(),
            [](const FileStatus& a, const FileStatus& b) { return a.path < b.path; });
  return status;
}

void Git::writeStatus(http::ResponseWriter& w, const core::Context& ctx) {
  GitStatus st = Status(ctx);
  Json out = Json::object();
  out["branch"] = core::json::Encode(st.branch);
  out["files"] = st.files.empty() ? Json::array() : core::json::Encode(st.files);
  http::WriteJSON(w, 200, out);
}

void Git::changed(const http::Request& r, const std::string& action, const std::string& text) {
  common_.Audit(r, "aud", action, text);
  common_.Event("studio.git.changed", text);
}

void Git::handleStatus(http::ResponseWriter& w, http::Request& r) { writeStatus(w, r.ctx); }

void Git::handleDiff(http::ResponseWriter& w, http::Request& r) {
  auto sp = common_.Resolve(http::FirstValue(r.Query(), "path"));
  if (!sp) return http::WriteJSONError(w, 400, sp.error().Text());
  const std::string rel = sp->rel;
  // Kept whether or not git succeeded: a file new since HEAD has no text there.
  auto [ctx, cancel] = core::WithCancel(r.ctx);
  platform::ProcessOptions opts;
  opts.argv = {"git", "-c", "core.quotepath=off", "--no-optional-locks", "show", "--no-textconv", "HEAD:" + rel};
  opts.env = tools::GitGuardedEnv();
  opts.dir = common_.Root();
  opts.discardStderr = true;
  std::string original;
  bool tooLarge = false;
  (void)platform::Run(
      ctx, opts,
      [&](std::string_view b) {
        if (tooLarge) return;
        original.append(b);
        if (original.size() > kDiffSideLimit) {
          tooLarge = true;
          cancel();
        }
      },
      nullptr);
  cancel();
  std::string modified;
  if (!tooLarge) {
    auto got = workspace::ReadBounded(*sp, kDiffSideLimit);
    if (got.state == workspace::ReadState::kTooLarge) tooLarge = true;
    if (got.state == workspace::ReadState::kRead) modified = std::move(got.content);
  }
  if (tooLarge) return http::WriteJSONError(w, 413, "file is too large to diff (over 4 MB)");
  Json out = Json::object();
  out["path"] = rel;
  out["original"] = core::ToValidUTF8(original);
  out["modified"] = core::ToValidUTF8(modified);
  http::WriteJSON(w, 200, out);
}

void Git::handleLog(http::ResponseWriter& w, http::Request& r) {
  // No signature check: it would start the repository's gpg.program.
  Out lg = Run(r.ctx, {"log", "-n", "25", "-z", "--no-ext-diff", "--no-textconv", "--no-show-signature",
                       "--date=iso-strict", "--format=%h%x1f%an%x1f%ad%x1f%s"});
  Json out = Json::array();
  if (!lg.failure) {
    for (std::string_view rec : splitNul(core::TrimSpace(lg.out))) {
      rec = core::TrimSpace(rec);
      std::vector<std::string_view> f;
      size_t start = 0;
      for (size_t u; (u = rec.find('\x1f', start)) != std::string_view::npos; start = u + 1)
        f.push_back(rec.substr(start, u - start));
      f.push_back(rec.substr(start));
      if (f.size() != 4) continue;
      Json e = Json::object();
      e["hash"] = f[0];
      e["author"] = f[1];
      e["date"] = f[2];
      e["subject"] = f[3];
      out.push_back(std::move(e));
    }
  }
  http::WriteJSON(w, 200, out);
}

core::Result<std::vector<std::string>> Git::cleanPaths(const std::vector<std::string>& paths) const {
  if (paths.empty() || paths.size() > kMaxPaths) return core::Failf("1 to 2000 paths are required");
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto bad = [&] { return core::Failf("invalid path {}", core::Quote(p)); };
    if (p.empty() || p.find('\0') != std::string::npos || p[0] == '-' || p[0] == ':') return bad();
    std::string c = fp::Clean(p);
    if (fp::IsAbs(c) || c == ".." || c.starts_with("../") || c == ".git" || c.starts_with(".git/")) return bad();
    if (std::string dir = fp::Dir(c); dir != ".") {
      if (auto sp = common_.Resolve(dir); !sp)
        return core::Failf("{}: {}", core::Quote(p), ErrPathEscapesWorkspace.Text());
    }
    out.push_back(std::move(c));
  }
  return out;
}

void Git::handleStage(http::ResponseWriter& w, http::Request& r, bool stage) {
  auto body = decodeStrict<PathsBody>(r, kPathsBodyLimit);
  if (!body) return http::WriteJSONError(w, 400, "invalid body");
  std::vector<std::string> paths;
  if (!body->all) {
    auto cleaned = cleanPaths(body->paths);
    if (!cleaned) return http::WriteJSONError(w, 400, cleaned.error().Text());
    paths = std::move(*cleaned);
  }
  std::vector<std::string> args;
  if (stage) {
    // The program's own write temporaries are never staged: a save in
    // flight would be committed half written, or vanish under git's feet
    // ("unable to stat"). One an older build staged is taken out again.
    args = {"add"};
    if (body->all) args.push_back("--all");
    args.push_back("--");
    if (body->all) args.push_back(".");
    for (const auto& p : paths) args.push_back(":(literal)" + p);
    for (auto g : workspace::WriteTempGlobs()) args.push_back(fmt::format(":(exclude,glob)**/{}", g));
    Out res = Run(r.ctx, args, false, true);
    if (!res.failure) res = dropWriteTemps(r.ctx);
    if (res.failure) return http::WriteJSONError(w, 409, res.failure->Text());
    changed(r, "git.stage", Describe("Staged", paths, body->all));
    return writeStatus(w, r.ctx);
  }
  if (Run(r.ctx, {"rev-parse", "--verify", "--quiet", "HEAD"}).failure) {
    args = {"rm", "--cached", "-q", "-r", "--"};
  } else {
    args = {"restore", "--staged", "--"};
  }
  if (body->all) args.push_back(".");
  args.insert(args.end(), paths.begin(), paths.end());
  Out res = Run(r.ctx, args, false);
  if (res.failure) return http::WriteJSONError(w, 409, res.failure->Text());
  changed(r, "git.unstage", Describe("Unstaged", paths, body->all));
  writeStatus(w, r.ctx);
}

Git::Out Git::dropWriteTemps(const core::Context& ctx) {
  std::vector<std::string> specs;
  for (auto g : workspace::WriteTempGlobs()) specs.push_back(fmt::format(":(glob)**/{}", g));
  std::vector<std::string> args = {"ls-files", "-z", "--cached", "--"};
  args.insert(args.end(), specs.begin(), specs.end());
  Out listed = Run(ctx, args, true, true);
  // Nothing to take out is the common case: the index is not locked for it.
  if (listed.failure || core::TrimSpace(listed.out).empty()) return listed;
  args = {"rm", "--cached", "-r", "-q", "--ignore-unmatch", "--"};
  args.insert(args.end(), specs.begin(), specs.end());
  return Run(ctx, args, false, true);
}

void Git::handleCommit(http::ResponseWriter& w, http::Request& r) {
  auto body = decodeStrict<CommitBody>(r, kCommitBodyLimit);
  if (!body) return http::WriteJSONError(w, 400, "invalid body");
  std::string msg;
  msg.reserve(body->message.size());
  for (size_t i = 0; i < body->message.size(); ++i) {
    if (body->message[i] == '\r' && i + 1 < body->message.size() && body->message[i + 1] == '\n') continue;
    msg.push_back(body->message[i]);
  }
  msg = std::string(core::TrimSpace(msg));
  if (msg.empty()) return http::WriteJSONError(w, 400, "a commit message is required");
  if (msg.size() > kMaxMessage) return http::WriteJSONError(w, 413, "commit message too long");

  GitStatus before = Status(r.ctx);
  if (std::any_of(before.files.begin(), before.files.end(), [](const FileStatus& f) { return f.conflict; })) {
    return http::WriteJSONError(w, 409, "resolve conflicts first");
  }
  if (Out dropped = dropWriteTemps(r.ctx); dropped.failure) {
    return http::WriteJSONError(w, 409, dropped.failure->Text());
  }
  if (core::TrimSpace(Run(r.ctx, {"diff", "--cached", "--name-only", "-z"}).out).empty()) {
    return http::WriteJSONError(w, 409, "nothing is staged");
  }
  std::vector<std::string> args;
  if (core::TrimSpace(Run(r.ctx, {"config", "user.name"}).out).empty() && !name_.empty()) {
    args.insert(args.end(), {"-c", "user.name=" + name_});
  }
  if (core::TrimSpace(Run(r.ctx, {"config", "user.email"}).out).empty()) {
    if (email_.empty()) {
      return http::WriteJSONError(
          w, 409, "this repository has no user.email; set one with git config, or start torvex-ide with -git-email");
    }
    args.insert(args.end(), {"-c", "user.email=" + email_});
  }
  args.insert(args.end(), {"commit", "--quiet", "--file", "-"});
  auto [ctx, cancel] = core::WithTimeout(r.ctx, kCommitDeadline);
  Out res = runStdin(ctx, msg + "\n", args);
  cancel();
  if (res.failure) {
    return http::WriteJSONError(w, 409, std::string(core::TrimSpace(res.out + " " + res.failure->Text())));
  }
  const std::string hash(core::TrimSpace(Run(r.ctx, {"rev-parse", "--short", "HEAD"}).out));
  const std::string subject = msg.substr(0, msg.find('\n'));
  changed(r, "git.commit", fmt::format("Committed {} {}", hash, core::Quote(subject)));

  int64_t committed = 0;
  if (Out names =
          Run(r.ctx, {"show", "--name-only", "-z", "--no-ext-diff", "--no-show-signature", "--format=", "HEAD"});
      !names.failure) {
    for (auto rec : splitNul(names.out)) {
      if (!core::TrimSpace(rec).empty()) ++committed;
    }
  }
  if (!body->threadId.empty()) {
    threadLine(body->threadId, fmt::format("Committed {} file{} · {}", committed, committed == 1 ? "" : "s", hash));
  }
  GitStatus after = Status(r.ctx);
  Json out = Json::object();
  out["hash"] = hash;
  out["subject"] = subject;
  out["committed"] = committed;
  out["branch"] = core::json::Encode(after.branch);
  out["files"] = after.files.empty() ? Json(nullptr) : core::json::Encode(after.files);
  http::WriteJSON(w, 200, out);
}

void Git::threadLine(const std::string& threadId, const std::string& text) {
  store::Store* store = common_.Report().Store();
  if (store == nullptr) return;
  const core::Context bg;
  auto th = store->GetThread(bg, threadId);
  if (!th) return;
  models::Message m;
  m.id = fmt::format("msg_{}", core::UniqueNanos());
  m.threadId = th->id;
  m.role = "tool";
  m.source = "tool";
  m.content = text;
  m.createdAt = core::Time::Now();
  if (!store->AppendMessage(bg, &m)) return;
  sse::Bus* bus = common_.Report().Bus();
  if (bus == nullptr) return;
  models::ServerFrame frame;
  frame.kind = "message";
  frame.message = m;
  frame.threadId = m.threadId;
  bus->Broadcast(std::move(frame));
}

}  // namespace studio
