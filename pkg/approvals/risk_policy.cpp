#include "pkg/approvals/risk_policy.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <set>

#include <re2/re2.h>

#include "pkg/approvals/command_class.h"
#include "pkg/approvals/git_guard.h"
#include "pkg/approvals/internal/match.h"
#include "pkg/approvals/readonly_commands.h"
#include "pkg/approvals/tool_names.h"
#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/core/json.h"
#include "pkg/workspace/file.h"
#include "pkg/workspace/safe_path.h"

namespace approvals {

namespace fp = core::filepath;
using internal::kStopList;
using internal::MatchText;

namespace {

struct AskCategory {
  const char* category;
  const char* pattern;
};

constexpr std::array<AskCategory, 10> kAskCategories = {{
    {"push", R"re((?i)\b(git\s+push|docker\s+push|podman\s+push|helm\s+push|glab\s+mr\s+create|gh\s+pr\s+create)\b)re"},
    {"merge", R"re((?i)\b(git\s+merge|git\s+rebase|git\s+cherry-pick|gh\s+pr\s+merge|glab\s+mr\s+merge)\b)re"},
    {"release",
     R"re((?i)\b(git\s+tag|gh\s+release|glab\s+release|npm\s+publish|pnpm\s+publish|yarn\s+publish|cargo\s+publish|twine\s+upload|goreleaser|semantic-release)\b)re"},
    {"commit", R"re((?i)\bgit\s+(commit|am|apply|reset|checkout|switch|restore|stash)\b)re"},
    {"delete", R"re((?i)(^|[\s;&|(])(rm|rmdir|unlink|shred|truncate)\b|\bgit\s+(rm|clean)\b|-delete\b)re"},
    {"prod_db",
     R"re((?i)\b(psql|pg_dump|pg_restore|mysql|mysqldump|mongo|mongosh|redis-cli|sqlcmd|cloud[-_]sql[-_]proxy|prisma\s+migrate|db:migrate|migrate\s+(up|down)|alembic|flyway|mr2[-_]db|mr2-postgres)\b|\bprod(uction)?\b)re"},
    // The payment provider's API host, matched literally, closes the row.
    {"spend",
     R"re((?i)\b(stripe|airwallex|paypal|gcloud|aws|az|terraform|pulumi|kubectl|helm|doctl|flyctl|vercel|netlify|heroku|wrangler)\b|api\.stripe\.com)re"},
    {"settings",
     R"re((?i)\b(git\s+config|npm\s+config|pnpm\s+config|yarn\s+config|defaults\s+write|gsettings|chmod|chown|crontab|systemctl|launchctl|setx|reg\s+add)\b|/api/(settings|hunt|studio/settings))re"},
    {"secrets",
     R"re((?i)\b(printenv|env|export|ssh|scp|gpg|ssh-keygen|security\s+find|keychain|vault|op\s+read)\b|\$\{?[A-Z_]*(TOKEN|KEY|SECRET|PASS|PASSWORD|CREDENTIALS?)\b|\.env\b|id_rsa|\.pem\b)re"},
    {"outside", R"re((?:^|\s)(/|~|\.\./))re"},
}};

constexpr const char* kBuildFilePattern =
    R"re((?i)(^|/)(package\.json|package-lock\.json|npm-shrinkwrap\.json|pnpm-lock\.yaml|pnpm-workspace\.yaml|yarn\.lock|\.yarnrc(\.yml)?|\.mocharc\..*|makefile|gnumakefile|.*\.mk|justfile|taskfile\.ya?ml|rakefile|gemfile|.*_test\.go|conftest\.py|pytest\.ini|tox\.ini|noxfile\.py|setup\.py|setup\.cfg|pyproject\.toml|requirements.*\.txt|manage\.py|build\.rs|go\.mod|go\.sum|go\.work|cargo\.toml|cargo\.lock|tsconfig.*\.json|jsconfig\.json|(jest|vitest|vite|webpack|rollup|babel|playwright|karma|cypress|esbuild|eslint|prettier|svelte|next|nuxt|astro|tailwind|postcss)\.config\.[a-z]+|\.babelrc.*|\.eslintrc.*|dockerfile.*|.*\.dockerfile|docker-compose.*\.ya?ml|compose\.ya?ml|build\.gradle.*|settings\.gradle.*|gradlew|pom\.xml|cmakelists\.txt|.*\.cmake|meson\.build|build\.bazel|build|workspace|.*\.bzl|test_[^/]*\.py|[^/]*_test\.py|[^/]*\.(test|spec)\.[cm]?[jt]sx?|[^/]*\.setup\.[cm]?[jt]sx?|karma\.conf\.[a-z]+|magefile\.go|\.swcrc|nodemon\.json|mocha\.opts|tools\.go|\.nvmrc|\.node-version|\.tool-versions|\.python-version|rust-toolchain(\.toml)?)$)re";
constexpr const char* kScriptDirPattern =
    R"re((?i)(^|/)(scripts|script|bin|tools|hack|ci|\.circleci|__tests__|__mocks__|testdata|test|tests|spec)(/|$))re";
constexpr const char* kScriptRefPattern = R"re([A-Za-z0-9_./-]+\.(js|mjs|cjs|ts|mts|sh|bash|py|rb|pl|ps1|go)\b)re";
constexpr const char* kSecretPathPattern =
    R"re((?i)(^|/)(\.env(\..*)?|\.envrc|\.netrc|\.npmrc|\.pypirc|\.pgpass|\.git-credentials|id_(rsa|dsa|ecdsa|ed25519)(\.pub)?|known_hosts|authorized_keys|credentials(\.json)?|.*service[-_]?account.*\.json|application_default_credentials\.json|.*\.(pem|key|p12|pfx|jks|keystore|asc|gpg|kdbx)|.*secret.*|.*\.tfvars|.*\.tfstate)$)re";
constexpr const char* kSettingsDirPattern =
    R"re((?i)(^|/)(\.git|\.torvex|\.github|\.gitlab|\.vscode|\.idea|\.claude|\.cursor|\.husky)(/|$))re";
constexpr const char* kSettingsFilePattern =
    R"re((?i)(^|/)(\.gitlab-ci\.yml|\.gitconfig|\.gitmodules|\.gitattributes|\.editorconfig|\.pre-commit-config\.yaml|settings\.json|codeowners)$)re";
constexpr const char* kRoutineCommandChars = R"re(^[A-Za-z0-9 _./:=,@%+*'"-]+$)re";

constexpr size_t kMaxRoutineCommandBytes = 400;
constexpr size_t kMaxPackageJSONBytes = 1 << 20;   // exactly 1 MiB is still read
constexpr size_t kMaxGoFileBytes = (4 << 20) - 1;  // a file of 4 MiB or more is not searched

// readWorkspaceFile reads the workspace file root/path of at most max
// bytes through the workspace's bounded read: nullopt when it is missing,
// outside the workspace, not a regular file (a FIFO never stalls the
// caller, who may hold a lock), larger or unreadable.
std::optional<std::string> readWorkspaceFile(std::string_view root, std::string_view path, size_t max) {
  auto sp = workspace::ResolveSafe(root, fp::Join(root, path));
  if (!sp) return std::nullopt;
  workspace::ReadOutcome read = workspace::ReadBounded(*sp, max);
  if (read.state != workspace::ReadState::kRead) return std::nullopt;
  return std::move(read.content);
}

struct Tables {
  std::vector<std::unique_ptr<RE2>> stopList;
  std::vector<std::unique_ptr<RE2>> askCategories;
  RE2 buildFile{kBuildFilePattern};
  RE2 scriptDir{kScriptDirPattern};
  RE2 scriptRef{kScriptRefPattern};
  RE2 secretPath{kSecretPathPattern};
  RE2 settingsDir{kSettingsDirPattern};
  RE2 settingsFile{kSettingsFilePattern};
  RE2 routineCommandChars{kRoutineCommandChars};

  Tables() {
    for (const char* p : kStopList) stopList.push_back(std::make_unique<RE2>(p));
    for (const auto& row : kAskCategories) askCategories.push_back(std::make_unique<RE2>(row.pattern));
    for (const auto& re : stopList) internal::MustCompile(*re);
    for (const auto& re : askCategories) internal::MustCompile(*re);
    for (const RE2* re :
         {&buildFile, &scriptDir, &scriptRef, &secretPath, &settingsDir, &settingsFile, &routineCommandChars}) {
      internal::MustCompile(*re);
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

std::string removeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '"' && c != '\'') out.push_back(c);
  }
  return out;
}

// Backslashes become slashes, then the path is cleaned with "/" as the only
// separator.
std::string normalizePath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return fp::Clean(p);
}

// The argument tests of a routine command, for one word.
bool argumentOK(std::string_view arg) {
  if (arg.starts_with("-")) {
    size_t eq = arg.find('=');
    if (eq != std::string_view::npos) arg = arg.substr(eq + 1);
  }
  if (arg.starts_with("/") || arg.starts_with("~") || arg == ".." || arg.starts_with("../") ||
      arg.find("/../") != std::string_view::npos || arg.ends_with("/..")) {
    return false;
  }
  if (arg.starts_with("./")) arg.remove_prefix(2);
  return SensitivePath(arg).empty();
}

std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find('/', start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// Expands word in root as sh does, where "*" is the only special character
// a routine command can hold: element by element, a leading "." matched only
// by a literal ".", "." and ".." included, and a word that matches nothing
// left as it is (no matches returned). Counts every matching entry against
// budget; false when the budget runs out.
bool expandGlob(std::string_view root, std::string_view word, std::vector<std::string>& matches, size_t& budget) {
  std::vector<std::string> current = {""};
  const auto elems = splitSlash(word);
  bool literalTail = false;
  for (size_t k = 0; k < elems.size(); ++k) {
    const std::string elem(elems[k]);
    const auto joined = [&](const std::string& prefix, std::string_view name) {
      return k == 0 ? std::string(name) : prefix + "/" + std::string(name);
    };
    if (elem.find('*') == std::string::npos) {
      for (auto& c : current) c = joined(c, elem);
      literalTail = true;
      continue;
    }
    literalTail = false;
    std::vector<std::string> next;
    for (const auto& c : current) {
      const std::string dir = c.empty() ? std::string(root) : std::string(root) + "/" + c;
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) continue;
      while (const dirent* e = ::readdir(d)) {
        if (::fnmatch(elem.c_str(), e->d_name, FNM_PERIOD) != 0) continue;
        if (budget == 0) {
          ::closedir(d);
          return false;
        }
        --budget;
        next.push_back(joined(c, e->d_name));
      }
      ::closedir(d);
    }
    current = std::move(next);
    if (current.empty()) return true;
  }
  for (auto& c : current) {
    // Elements after the last "*" must exist, as the shell checks them.
    if (literalTail) {
      struct stat st{};
      if (::lstat((std::string(root) + "/" + c).c_str(), &st) != 0) continue;
    }
    matches.push_back(std::move(c));
  }
  std::sort(matches.begin(), matches.end());
  return true;
}

}  // namespace

StopListMatch IsStopListedCommand(std::string_view command) {
  const std::string_view trimmed = core::TrimSpace(command);
  if (trimmed.empty()) return {};
  const auto& t = tables();
  for (size_t i = 0; i < t.stopList.size(); ++i) {
    if (MatchText(*t.stopList[i], trimmed)) return {true, kStopList[i], internal::kStopListWords[i]};
  }
  return {};
}

SafetyCheck CheckActionSafety(const models::Bot* bot, std::string_view tool, std::string_view command) {
  if (bot == nullptr) return {true, "unspecified bot policy"};
  // Only the exact "auto" relaxes anything: an unknown or empty mode must
  // never quietly mean auto, so it is treated as manual.
  if (bot->approvalMode != "auto") return {true, "bot approval mode is manual"};
  if (auto m = IsStopListedCommand(command); m.listed) return {true, "stop-listed command pattern: " + m.pattern};
  if (IsReadOnlyTool(tool)) return {};
  return {true, "auto mode only auto-approves read-only tools"};
}

namespace {

// globBase is the part of a glob pattern before its first segment with a
// wildcard: the folder the pattern can reach no higher than.
std::string globBase(std::string_view pattern) {
  std::string base;
  size_t at = 0;
  while (at <= pattern.size()) {
    size_t slash = pattern.find('/', at);
    if (slash == std::string_view::npos) slash = pattern.size();
    std::string_view segment = pattern.substr(at, slash - at);
    if (segment.find_first_of("*?[{") != std::string_view::npos) break;
    base.append(pattern.substr(at, slash - at + (slash < pattern.size() ? 1 : 0)));
    at = slash + 1;
  }
  return base;
}

// readsOutside tells whether the tool's input or paths name a place
// outside root (see CheckToolUse).
bool readsOutside(const workspace::Folder& root, std::string_view tool, const core::json::Json& input,
                  std::span<const std::string> paths) {
  auto outside = [&](const std::string& p) { return p.starts_with("~") || !workspace::ResolveSafe(root, p); };
  if (std::any_of(paths.begin(), paths.end(), outside)) return true;
  if (!input.is_object()) return false;
  std::string base;
  for (const char* key : {"file_path", "path", "notebook_path"}) {
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) continue;
    if (outside(it->get<std::string>())) return true;
    if (std::string_view(key) == "path") base = it->get<std::string>();
  }
  auto pattern = input.find("pattern");
  if (tool == "Glob" && pattern != input.end() && pattern->is_string()) {
    const std::string fixed = globBase(pattern->get<std::string>());
    if (!fixed.empty() &&
        outside(core::filepath::IsAbs(fixed) || fixed.starts_with("~") ? fixed : core::filepath::Join(base, fixed))) {
      return true;
    }
  }
  return false;
}

}  // namespace

SafetyCheck CheckToolUse(const models::Bot* bot, std::string_view tool, std::string_view summary,
                         const workspace::Folder& root, const core::json::Json& input,
                         std::span<const std::string> paths) {
  SafetyCheck check = CheckActionSafety(bot, tool, summary);
  // What passes unasked is a read inside the workspace; a read elsewhere
  // (the home folder, the system, a link out) is the person's to allow.
  if (!check.needsApproval && readsOutside(root, tool, input, paths)) check = {true, "reads outside the workspace"};
  return check;
}

std::string CommandCategory(std::string_view command) {
  const auto& t = tables();
  const bool listed = IsStopListedCommand(command).listed;
  const size_t rows = listed ? kAskCategories.size() - 1 : kAskCategories.size();
  for (size_t i = 0; i < rows; ++i) {
    if (MatchText(*t.askCategories[i], command)) return kAskCategories[i].category;
  }
  return listed ? "secrets" : "other";
}

std::string SensitivePath(std::string_view path) {
  const auto& t = tables();
  if (MatchText(t.secretPath, path)) return "secrets";
  if (MatchText(t.settingsDir, path) || MatchText(t.settingsFile, path)) return "settings";
  return "";
}

bool IsBuildFile(std::string_view path, std::string_view root) {
  std::string p = normalizePath(path);
  if (p.starts_with("./")) p.erase(0, 2);
  const auto& t = tables();
  if (MatchText(t.buildFile, p) || MatchText(t.scriptDir, p)) return true;
  if (root.empty()) return false;
  const auto refs = internal::scriptRefs(root);
  return std::find(refs.begin(), refs.end(), p) != refs.end();
}

bool RoutineCommandIn(std::string_view command, std::string_view root) {
  const std::string_view trimmed = core::TrimSpace(command);
  if (trimmed.empty() || trimmed.size() > kMaxRoutineCommandBytes) return false;
  if (!RE2::FullMatch(trimmed, tables().routineCommandChars)) return false;
  if (IsStopListedCommand(trimmed).listed) return false;

  const std::vector<std::string> words = internal::SplitWords(removeQuotes(trimmed));
  if (words.empty()) return false;
  for (size_t i = 1; i < words.size(); ++i) {
    if (!argumentOK(words[i])) return false;
  }
  if (!ExecFlag(trimmed).empty()) return false;
  if (!root.empty()) {
    for (size_t i = 1; i < words.size(); ++i) {
      if (!words[i].starts_with("-") && !internal::pathInside(root, words[i])) return false;
    }
  }
  if (!internal::commandFlagsOK(words)) return false;
  // Git runs what the repository's own settings name (a file system
  // monitor, a pager, diff and filter drivers), which nobody reviewed; go
  // build, test, vet and list run git for version stamps.
  const bool runsGit =
      words[0] == "git" || (words[0] == "go" && words.size() > 1 &&
                            (words[1] == "build" || words[1] == "test" || words[1] == "vet" || words[1] == "list"));
  if (runsGit && GitNamesProgram(root)) return false;

  // The shell expands "*" after this test passes, so what a glob expands to
  // must pass it too: `ls .*` would list "..", `cat .e*` would read .env.
  const bool globs = std::any_of(words.begin() + 1, words.end(),
                                 [](const std::string& w) { return w.find('*') != std::string::npos; });
  if (root.empty() || !globs) return true;
  std::vector<std::string> expanded = {words[0]};
  size_t budget = internal::kMaxGlobMatches;
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i].find('*') == std::string::npos) {
      expanded.push_back(words[i]);
      continue;
    }
    std::vector<std::string> matches;
    if (!expandGlob(root, words[i], matches, budget)) return false;
    if (matches.empty()) {
      expanded.push_back(words[i]);
      continue;
    }
    for (auto& m : matches) {
      if (!argumentOK(m)) return false;
      if (!m.starts_with("-") && !internal::pathInside(root, m)) return false;
      expanded.push_back(std::move(m));
    }
  }
  return internal::ExecFlagInWords(expanded).empty() && internal::commandFlagsOK(expanded);
}

HuntVerdict HuntRoutine(const models::ApprovalRequest* req, std::string_view root) {
  if (req == nullptr || req->requestType != "permission") return {false, "other"};
  if (req->command && !req->command->cwd.empty() && !root.empty() && fp::Clean(req->command->cwd) != fp::Clean(root)) {
    return {false, "outside"};
  }
  const std::string& tool = req->tool;
  if (IsShellTool(tool)) {
    std::string_view text = req->command ? std::string_view(req->command->command) : std::string_view();
    const std::string prefix = tool + ": ";
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    if (RoutineCommandIn(text, root)) return {true, ""};
    return {false, CommandCategory(text)};
  }
  if (tool == "run_checks") {
    std::string_view text = req->command ? std::string_view(req->command->command) : std::string_view();
    if (!IsStopListedCommand(text).listed) return {true, ""};
    return {false, CommandCategory(text)};
  }
  if (tool == "propose_edit") {
    if (!req->edit) return {false, "other"};
    return internal::routineFile(&*req->edit, root);
  }
  if (tool == "propose_change_set") {
    if (!req->changeSet || req->changeSet->files.empty()) return {false, "other"};
    for (const auto& file : req->changeSet->files) {
      HuntVerdict v = internal::routineFile(&file, root);
      if (!v.routine) return v;
    }
    return {true, ""};
  }
  return {false, "other"};
}

namespace internal {

HuntVerdict routineFile(const models::EditProposal* edit, std::string_view root) {
  if (edit == nullptr || edit->path.empty()) return {false, "other"};
  const std::string path = normalizePath(edit->path);
  if (path.starts_with("/") || path == ".." || path.starts_with("../") || path.starts_with("~")) {
    return {false, "outside"};
  }
  if (!edit->isNew && edit->modified.empty()) return {false, "delete"};
  if (!pathInside(root, path)) return {false, "outside"};
  if (std::string category = SensitivePath(path); !category.empty()) return {false, category};
  if (IsBuildFile(path, root) || goGenerate(*edit, root, path)) return {false, "build"};
  return {true, ""};
}

bool goGenerate(const models::EditProposal& edit, std::string_view root, std::string_view path) {
  constexpr std::string_view kDirective = "//go:generate";
  if (path.size() < 3 || !core::AsciiLower(path).ends_with(".go")) return false;
  if (edit.modified.find(kDirective) != std::string::npos || edit.original.find(kDirective) != std::string::npos) {
    return true;
  }
  if (root.empty()) return false;
  auto content = readWorkspaceFile(root, path, kMaxGoFileBytes);
  return content && content->find(kDirective) != std::string::npos;
}

std::vector<std::string> scriptRefs(std::string_view root) {
  std::vector<std::string> refs;
  auto text = readWorkspaceFile(root, "package.json", kMaxPackageJSONBytes);
  if (!text) return refs;
  const auto doc = core::json::Parse(*text).value_or(core::json::Json());
  if (!doc.is_object()) return refs;
  // Keys match exactly, else without regard to ASCII case, the last one
  // found winning, as the decoder of the program's records does.
  const core::json::Json* scripts = nullptr;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (core::EqualFoldAscii(it.key(), "scripts")) scripts = &it.value();
  }
  if (scripts == nullptr || scripts->is_null()) return refs;
  if (!scripts->is_object()) return refs;
  for (const auto& [name, command] : scripts->items()) {
    if (!command.is_string() && !command.is_null()) return {};
  }
  std::set<std::string> seen;
  const RE2& re = tables().scriptRef;
  for (const auto& [name, command] : scripts->items()) {
    if (!command.is_string()) continue;
    const std::string& s = command.get_ref<const std::string&>();
    std::string_view rest = s;
    re2::StringPiece m;
    size_t pos = 0;
    while (pos < rest.size() && re.Match(rest, pos, rest.size(), RE2::UNANCHORED, &m, 1)) {
      std::string ref = fp::Clean(std::string_view(m.data(), m.size()));
      if (ref.starts_with("./")) ref.erase(0, 2);
      if (seen.insert(ref).second) refs.push_back(std::move(ref));
      pos = static_cast<size_t>(m.data() - rest.data()) + m.size();
    }
  }
  return refs;
}

}  // namespace internal

}  // namespace approvals
