#include "pkg/approvals/command_class.h"

#include <algorithm>

#include <re2/re2.h>

#include "pkg/approvals/internal/match.h"
#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"

namespace approvals {

namespace fp = core::filepath;
using internal::MatchText;

namespace {

struct Patterns {
  // ExecFlag's segments: runs of ; & | ( ) ` newline < >.
  RE2 execSegmentSplit{R"re([;&|()`\n<>]+)re"};
  // RunsAgentCode's segments: one separator per match.
  RE2 agentSegmentSplit{R"re(&&|\|\||[;|&\n])re"};
  RE2 sshCommandOptions{R"re((?i)(proxycommand|localcommand|permitlocalcommand|knownhostscommand))re"};
  // Matched against a whole key=value word.
  RE2 gitConfigExecKeys{
      R"re((?i)^((core\.(pager|sshcommand|fsmonitor|hookspath|editor|askpass|gitproxy)|[^=]*\.(command|textconv|cmd|helper|process|clean|smudge|program|tool))(=|$)|alias\.[^=]*=\s*!|credential\.|uploadpack\.|protocol\.[^=]*allow))re"};
  // Keys that also make git run a program: an external diff, a merge
  // driver, the remote's pack programs, the sequence editor, pagers,
  // browsers and tool paths, the mail server program, any "...command" or
  // "...cmd" key (ssh, alternate refs, signing keys, trailers, mail
  // recipients), a worktree elsewhere (whose attributes nobody checked),
  // and included files that can set any of the keys above.
  RE2 gitConfigMoreExecKeys{
      R"re((?i)^(diff\.external|merge\..*\.driver|remote\..*\.(uploadpack|receivepack)|include\.path|includeif\..*\.path|sequence\.editor|pager\..*|web\.browser|core\.(worktree|usebuiltinfsmonitor)|sendemail\.smtpserver|(browser|man|difftool|mergetool)\.[^=]*\.path|[^=]*(command|cmd))(=|$))re"};
  RE2 durationWord{R"re(^\d+[smh]?$)re"};

  Patterns() {
    for (const RE2* re : {&execSegmentSplit, &agentSegmentSplit, &sshCommandOptions, &gitConfigExecKeys,
                          &gitConfigMoreExecKeys, &durationWord}) {
      internal::MustCompile(*re);
    }
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::string removeChars(std::string_view s, std::string_view chars) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (chars.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

// The last element after the final "/", trailing slashes ignored.
std::string_view baseName(std::string_view word) {
  while (word.size() > 1 && word.back() == '/') word.remove_suffix(1);
  if (word == "/") return word;
  size_t i = word.rfind('/');
  return i == std::string_view::npos ? word : word.substr(i + 1);
}

std::string_view beforeEquals(std::string_view w) { return w.substr(0, w.find('=')); }

bool orJoined(std::string_view w, std::initializer_list<std::string_view> flags) {
  for (std::string_view f : flags) {
    if (w == f) return true;
    if (w.size() > f.size() && w.starts_with(f) && w[f.size()] == '=') return true;
  }
  return false;
}

using RowTest = bool (*)(std::string_view);

struct Checker {
  std::string_view program;
  RowTest accepts;
};

const Checker kExecFlagCheckers[] = {
    {"rg",
     [](std::string_view w) {
       return orJoined(w, {"--pre", "--pre-glob", "--search-zip"}) || internal::shortHas(w, 'z');
     }},
    {"go",
     [](std::string_view w) {
       return internal::goFlagIs(w, {"vettool", "toolexec", "exec"}) ||
              (internal::goFlagIs(w, {"ldflags", "gcflags", "asmflags"}) && w.find("-extld") != std::string_view::npos);
     }},
    {"find", [](std::string_view w) { return w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir"; }},
    {"git",
     [](std::string_view w) {
       return orJoined(w, {"--upload-pack", "--receive-pack", "--exec", "--ext-diff"}) || w.starts_with("ext::");
     }},
    {"tar",
     [](std::string_view w) {
       return orJoined(w, {"--use-compress-program", "--to-command", "--checkpoint-action", "--info-script",
                           "--new-volume-script", "--rsh-command"}) ||
              w.starts_with("-I") || w == "-F";
     }},
    {"rsync",
     [](std::string_view w) {
       return orJoined(w, {"--rsh", "--rsync-path"}) || w == "-e" || internal::shortHas(w, 'e');
     }},
    {"sort", [](std::string_view w) { return orJoined(w, {"--compress-program"}); }},
    {"zip", [](std::string_view w) { return w == "-TT" || orJoined(w, {"--unzip-command"}); }},
    {"ssh", [](std::string_view w) { return MatchText(patterns().sshCommandOptions, w); }},
    {"scp", [](std::string_view w) { return MatchText(patterns().sshCommandOptions, w); }},
};

const Checker* findChecker(std::string_view name) {
  for (const Checker& c : kExecFlagCheckers) {
    if (c.program == name) return &c;
  }
  return nullptr;
}

std::string refusal(std::string_view program, std::string_view flag) {
  return fmt::format(
      "refused: `{} {}` makes {} run another program. Run that program directly instead, so it is "
      "reviewed on its own.",
      program, flag, program);
}

// The refused flag of the words after a listed program, or "".
std::string refusedFlag(std::string_view program, const Checker& checker, const std::vector<std::string>& words,
                        size_t from) {
  for (size_t j = from; j < words.size(); ++j) {
    std::string_view w = words[j];
    const bool hasNext = j + 1 < words.size();
    if (program == "git" && w == "-c" && hasNext && internal::GitConfigRunsProgram(words[j + 1])) {
      return "-c " + std::string(beforeEquals(words[j + 1]));
    }
    if (program == "git" && w.starts_with("--config-env")) return "--config-env";
    if ((program == "ssh" || program == "scp") && w == "-o" && hasNext &&
        MatchText(patterns().sshCommandOptions, words[j + 1])) {
      return "-o " + std::string(beforeEquals(words[j + 1]));
    }
    if (checker.accepts(w)) return std::string(beforeEquals(w));
  }
  return "";
}

bool inList(std::string_view w, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

bool projectCodeWords(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  const std::string& first = words[0];
  if (first == "go") {
    return words.size() > 1 && inList(words[1], {"build", "test", "vet", "run", "generate", "install"});
  }
  if (first == "node") return words.size() < 2 || words[1] != "--check";
  return inList(first, {"bun", "mvn", "npm", "nox", "npx", "tox", "deno", "just", "make", "pnpm", "yarn", "cargo",
                        "cmake", "ctest", "gradle", "pytest", "python", "python3"});
}

std::vector<std::string_view> splitBy(const RE2& re, std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  re2::StringPiece m;
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1) && !m.empty()) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    out.push_back(text.substr(pos, start - pos));
    pos = start + m.size();
  }
  out.push_back(text.substr(pos));
  return out;
}

}  // namespace

namespace internal {

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < text.size()) {
    // An invalid byte decodes as U+FFFD, which is not space.
    auto [r, len] = core::DecodeRune(text, i);
    if (core::IsSpaceRune(r)) {
      if (start != std::string_view::npos) words.emplace_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.emplace_back(text.substr(start));
  return words;
}

std::string ExecFlagInWords(const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view program = baseName(words[i]);
    const Checker* checker = findChecker(program);
    if (checker == nullptr) continue;
    std::string flag = refusedFlag(program, *checker, words, i + 1);
    if (!flag.empty()) return refusal(program, flag);
  }
  return "";
}

bool GitConfigRunsProgram(std::string_view keyValue) {
  return MatchText(patterns().gitConfigExecKeys, keyValue) || MatchText(patterns().gitConfigMoreExecKeys, keyValue);
}

bool shortHas(std::string_view word, char letter) {
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
  bool found = false;
  for (char c : word.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    found = found || c == letter;
  }
  return found;
}

bool goFlagIs(std::string_view word, std::initializer_list<std::string_view> names) {
  if (word.empty() || word[0] != '-') return false;
  while (!word.empty() && word[0] == '-') word.remove_prefix(1);
  return inList(beforeEquals(word), names);
}

bool pathInside(std::string_view root, std::string_view path) {
  if (root.empty()) return true;
  auto realRoot = fp::EvalSymlinks(root);
  if (!realRoot) return false;
  std::string target = fp::IsAbs(path) ? std::string(path) : fp::Join(*realRoot, path);
  std::vector<std::string> remembered;
  while (!fp::Lstat(target)) {
    std::string parent = fp::Dir(target);
    if (parent == target) return false;
    remembered.insert(remembered.begin(), fp::Base(target));
    target = std::move(parent);
  }
  auto resolved = fp::EvalSymlinks(target);
  if (!resolved) return false;
  remembered.insert(remembered.begin(), *resolved);
  auto rel = fp::Rel(*realRoot, fp::Join(remembered));
  if (!rel) return false;
  return !(*rel == ".." || rel->starts_with("../"));
}

}  // namespace internal

std::string ExecFlag(std::string_view command) {
  const std::string valid = core::ToValidUTF8(command);
  for (std::string_view segment : splitBy(patterns().execSegmentSplit, valid)) {
    std::string flag = internal::ExecFlagInWords(internal::SplitWords(removeChars(segment, "\"'\\")));
    if (!flag.empty()) return flag;
  }
  return "";
}

bool RunsProjectCode(std::string_view command) {
  return projectCodeWords(internal::SplitWords(removeChars(core::TrimSpace(command), "\"'")));
}

bool RunsAgentCode(std::string_view command) {
  static constexpr std::string_view kWrappers[] = {"env", "time", "nice", "timeout", "sudo", "exec"};
  static constexpr std::string_view kInterpreters[] = {"bash",   "sh",      "zsh",  "dash",   "ruby",    "perl", "php",
                                                       "tsx",    "ts-node", "java", "lua",    "Rscript", "pwsh", "uv",
                                                       "poetry", "pipenv",  "rake", "bundle", "dotnet",  "swift"};
  const std::string valid = core::ToValidUTF8(command);
  for (std::string_view segment : splitBy(patterns().agentSegmentSplit, valid)) {
    segment = core::TrimSpace(segment);
    if (segment.empty()) continue;
    std::vector<std::string> words = internal::SplitWords(removeChars(segment, "\"'"));
    size_t first = 0;
    while (first < words.size()) {
      const std::string& w = words[first];
      const bool assignment = w.find('=') != std::string::npos && w[0] != '=';
      const bool wrapper = std::find(std::begin(kWrappers), std::end(kWrappers), w) != std::end(kWrappers);
      if (!assignment && !wrapper) break;
      ++first;
      if (first < words.size() && RE2::PartialMatch(words[first], patterns().durationWord)) ++first;
    }
    if (first == words.size()) continue;
    words.erase(words.begin(), words.begin() + static_cast<ptrdiff_t>(first));
    if (projectCodeWords(words)) return true;
    const std::string& program = words[0];
    if (program.starts_with("./") || program.starts_with("../")) return true;
    if (program.find('/') != std::string::npos && !program.starts_with("/usr/") && !program.starts_with("/bin/")) {
      return true;
    }
    const std::string_view base = baseName(program);
    if (std::find(std::begin(kInterpreters), std::end(kInterpreters), base) != std::end(kInterpreters)) {
      if (words.size() > 1 && words[1] != "--version" && words[1] != "-v" && words[1] != "--help") return true;
    }
  }
  return false;
}

}  // namespace approvals
