#include "pkg/approvals/git_guard.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <unordered_map>

#include "pkg/approvals/command_class.h"
#include "pkg/approvals/internal/files.h"
#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/core/mutex.h"

namespace approvals {

namespace fp = core::filepath;

namespace {

constexpr off_t kMaxConfigBytes = 1 << 20;
constexpr off_t kMaxAttributesBytes = 1 << 20;
constexpr off_t kMaxGitFileBytes = 4096;  // a "gitdir:" or commondir file
constexpr off_t kMaxIndexBytes = off_t{256} << 20;
constexpr int kMaxIncludeDepth = 10;  // git's own limit
constexpr int kMaxSubmoduleDepth = 4;
constexpr size_t kMaxRepositories = 64;
constexpr size_t kMaxAttributeFiles = 20000;

// What a file or folder was when the check consulted it. Folders keep only
// their kind and inode: their times change with every index write and say
// nothing about what git will read.
struct FileId {
  std::string path;
  int err = 0;  // stat's errno, 0 when it exists
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;

  bool exists() const { return err == 0; }
  // A missing path is fine; any other failure to look is not.
  bool unknown() const { return err != 0 && err != ENOENT && err != ENOTDIR; }
  bool operator==(const FileId&) const = default;
};

FileId identify(const std::string& path) {
  FileId id;
  id.path = path;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    id.err = errno;
    return id;
  }
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.mode = st.st_mode & S_IFMT;
  if (!S_ISDIR(st.st_mode)) {
    id.size = st.st_size;
    id.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    id.ctimeNs = int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  }
  return id;
}

std::string envOf(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

bool falseWord(std::string_view v) {
  const std::string lower = core::AsciiLower(v);
  return lower == "false" || lower == "no" || lower == "off" || lower == "0";
}

// The system and global config files as this process's git would find
// them. The agent's own git sees a private, empty home instead, so these
// are a superset of what it reads beyond the repository.
std::vector<std::string> outerConfigPaths() {
  std::vector<std::string> out;
  const std::string noSystem = envOf("GIT_CONFIG_NOSYSTEM");
  if (noSystem.empty() || falseWord(noSystem)) {
    const std::string system = envOf("GIT_CONFIG_SYSTEM");
    out.push_back(system.empty() ? "/etc/gitconfig" : system);
  }
  if (std::getenv("GIT_CONFIG_GLOBAL") != nullptr) {
    if (std::string g = envOf("GIT_CONFIG_GLOBAL"); !g.empty()) out.push_back(g);
    return out;
  }
  const std::string home = envOf("HOME");
  std::string xdg = envOf("XDG_CONFIG_HOME");
  if (xdg.empty() && !home.empty()) xdg = fp::Join(home, ".config");
  if (!xdg.empty()) out.push_back(fp::Join(std::vector<std::string>{xdg, "git", "config"}));
  if (!home.empty()) out.push_back(fp::Join(home, ".gitconfig"));
  return out;
}

std::string_view trimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A relative index path that stays inside its worktree.
bool plainIndexPath(std::string_view p) {
  if (p.empty() || p.starts_with("/")) return false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view elem = p.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    start = end + 1;
  }
  return true;
}

// One run of the check. bad_ turns true at the first program found or the
// first thing that cannot be judged; everything after that returns early.
class Check {
 public:
  bool Run(std::string_view dir) {
    loadOuter();
    auto abs = fp::Abs(dir.empty() ? std::string_view(".") : dir);
    auto real = abs ? fp::EvalSymlinks(*abs) : abs;
    if (!real) return true;
    // Git walks up the physical path, stopping at the first valid
    // repository; an invalid .git on the way is looked at and passed.
    std::string cur = *real;
    while (!bad_) {
      if (dotGit(cur, 0) || bad_) break;
      if (bareAt(cur) || bad_) break;
      const std::string parent = fp::Dir(cur);
      if (parent == cur) break;
      cur = parent;
    }
    return bad_;
  }

  std::vector<FileId> TakeIds() { return std::move(ids_); }

 private:
  FileId probe(const std::string& path) {
    ids_.push_back(identify(path));
    if (ids_.back().unknown()) bad_ = true;
    return ids_.back();
  }

  // read gives a probed file's text; nullopt when it is missing or (bad_
  // then set) cannot be read within limit.
  std::optional<std::string> read(const std::string& path, off_t limit) {
    const FileId id = probe(path);
    if (!id.exists()) return std::nullopt;
    auto text = internal::readSmallFile(path, static_cast<size_t>(limit));
    if (!text) bad_ = true;
    return text;
  }

  using Visitor = void (Check::*)(const internal::GitConfigEntry&);

  void configFile(const std::string& path, int depth, bool outer, Visitor visit) {
    if (bad_) return;
    if (depth > kMaxIncludeDepth) {
      bad_ = true;
      return;
    }
    auto text = read(path, kMaxConfigBytes);
    if (!text) return;
    auto entries = internal::parseGitConfig(*text);
    if (!entries) {
      bad_ = true;
      return;
    }
    for (const auto& e : *entries) {
      if (bad_) return;
      const bool include = e.key == "include.path" || (e.key.starts_with("includeif.") && e.key.ends_with(".path"));
      if (!include) {
        (this->*visit)(e);
        continue;
      }
      if (!e.value || e.value->empty() || e.value->starts_with("%(")) {
        bad_ = true;
        return;
      }
      std::string target = *e.value;
      if (target.starts_with("~")) {
        // The repository's "~" is the home of whoever runs git, which for
        // the agent is not ours: nothing to read that we could trust.
        const std::string home = envOf("HOME");
        if (!outer || home.empty() || !target.starts_with("~/")) {
          bad_ = true;
          return;
        }
        target = fp::Join(home, target.substr(2));
      } else if (!fp::IsAbs(target)) {
        target = fp::Join(fp::Dir(path), target);
      }
      configFile(target, depth + 1, outer, visit);
    }
  }

  void visitLocal(const internal::GitConfigEntry& e) {
    if (e.key == "core.worktree") {
      // A submodule's git directory names its worktree; any other worktree
      // than the one being checked has attributes nobody looked at.
      if (!e.value || !sameFolder(fp::IsAbs(*e.value) ? *e.value : fp::Join(gitDir_, *e.value), top_)) bad_ = true;
      return;
    }
    const std::string keyValue = e.value ? e.key + "=" + *e.value : e.key;
    if (!internal::GitConfigRunsProgram(keyValue)) return;
    const bool offSwitch =
        e.key == "core.fsmonitor" || e.key == "core.usebuiltinfsmonitor" || e.key.starts_with("pager.");
    if (offSwitch && e.value && falseWord(*e.value)) return;
    bad_ = true;
  }

  void visitOuter(const internal::GitConfigEntry& e) {
    if (e.key == "core.attributesfile" && e.value && !e.value->empty()) {
      std::string path = *e.value;
      if (path.starts_with("~/")) path = fp::Join(envOf("HOME"), path.substr(2));
      attributeFiles_.push_back(std::move(path));
      return;
    }
    const size_t first = e.key.find('.');
    const size_t last = e.key.rfind('.');
    if (first == last) return;
    const std::string section = e.key.substr(0, first);
    if (section != "filter" && section != "diff" && section != "merge") return;
    const std::string keyValue = e.value ? e.key + "=" + *e.value : e.key;
    if (internal::GitConfigRunsProgram(keyValue)) drivers_.insert(e.key.substr(first + 1, last - first - 1));
  }

  void loadOuter() {
    for (const auto& path : outerConfigPaths()) configFile(path, 0, true, &Check::visitOuter);
  }

  // attributes: an attributes file that selects an outer driver is bad.
  void attributes(const std::string& path) {
    if (bad_ || drivers_.empty()) return;
    if (++attributeFilesRead_ > kMaxAttributeFiles) {
      bad_ = true;
      return;
    }
    auto text = read(path, kMaxAttributesBytes);
    if (!text) return;
    for (const std::string& word : internal::SplitWords(*text)) {
      for (std::string_view prefix : {"filter=", "diff=", "merge="}) {
        if (word.starts_with(prefix) && drivers_.contains(word.substr(prefix.size()))) {
          bad_ = true;
          return;
        }
      }
    }
  }

  static bool sameFolder(const std::string& a, const std::string& b) {
    if (b.empty()) return false;
    auto ra = fp::EvalSymlinks(a);
    auto rb = fp::EvalSymlinks(b);
    return ra && rb && *ra == *rb;
  }

  // dotGit checks the repository that top/.git points to, if any; true when
  // it is a valid one (git stops there).
  bool dotGit(const std::string& top, int depth) {
    const std::string path = fp::Join(top, ".git");
    const FileId id = probe(path);
    if (!id.exists()) return false;
    std::string gitDir;
    if (S_ISDIR(id.mode)) {
      gitDir = path;
    } else {
      auto text = read(path, kMaxGitFileBytes);
      const std::string_view line = text ? trimLineEnd(*text) : std::string_view();
      if (!line.starts_with("gitdir: ") || line.size() == 8) {
        bad_ = true;  // git refuses the file; we cannot say what runs instead
        return true;
      }
      gitDir = std::string(line.substr(8));
      if (!fp::IsAbs(gitDir)) gitDir = fp::Join(top, gitDir);
    }
    return repository(gitDir, top, depth);
  }

  // bareAt checks dir itself when it looks like a git directory (HEAD,
  // objects/ and refs/), as git does after finding no .git there.
  bool bareAt(const std::string& dir) {
    if (!probe(fp::Join(dir, "HEAD")).exists()) return false;
    const FileId objects = probe(fp::Join(dir, "objects"));
    const FileId refs = probe(fp::Join(dir, "refs"));
    if (!objects.exists() || !S_ISDIR(objects.mode) || !refs.exists() || !S_ISDIR(refs.mode)) return false;
    return repository(dir, "", 0);
  }

  // repository checks one git directory (and, with a worktree top, its
  // index); true when it is valid.
  bool repository(const std::string& gitDir, const std::string& top, int depth) {
    if (++repositories_ > kMaxRepositories || depth > kMaxSubmoduleDepth) {
      bad_ = true;
      return true;
    }
    std::string common = gitDir;
    if (auto text = read(fp::Join(gitDir, "commondir"), kMaxGitFileBytes)) {
      const std::string named(trimLineEnd(*text));
      common = fp::IsAbs(named) ? named : fp::Join(gitDir, named);
    }
    gitDir_ = gitDir;
    top_ = top;
    configFile(fp::Join(common, "config"), 0, false, &Check::visitLocal);
    configFile(fp::Join(gitDir, "config.worktree"), 0, false, &Check::visitLocal);
    if (common != gitDir) configFile(fp::Join(common, "config.worktree"), 0, false, &Check::visitLocal);
    attributes(fp::Join(std::vector<std::string>{common, "info", "attributes"}));
    if (!top.empty()) index(fp::Join(gitDir, "index"), top, depth);
    return probe(fp::Join(gitDir, "HEAD")).exists();
  }

  void index(const std::string& path, const std::string& top, int depth) {
    if (bad_) return;
    auto data = read(path, kMaxIndexBytes);
    if (!data) {
      attributes(fp::Join(top, ".gitattributes"));
      return;
    }
    auto entries = internal::parseGitIndex(*data);
    if (!entries) {
      bad_ = true;
      return;
    }
    data.reset();
    std::set<std::string> folders = {""};
    for (const auto& e : *entries) {
      if (bad_) return;
      // A sparse index keeps a folder outside the cone as one entry "dir/".
      const bool sparseFolder = (e.mode & 0170000) == 0040000 && e.path.ends_with('/');
      if (!plainIndexPath(sparseFolder ? std::string_view(e.path).substr(0, e.path.size() - 1) : e.path)) {
        bad_ = true;
        return;
      }
      if ((e.mode & 0170000) == 0160000) dotGit(fp::Join(top, e.path), depth + 1);
      if (drivers_.empty()) continue;
      // Git reads .gitattributes in every folder above a path it looks at.
      for (size_t slash = e.path.find('/'); slash != std::string::npos; slash = e.path.find('/', slash + 1)) {
        folders.insert(e.path.substr(0, slash));
      }
    }
    for (const auto& folder : folders) {
      attributes(folder.empty() ? fp::Join(top, ".gitattributes")
                                : fp::Join(std::vector<std::string>{top, folder, ".gitattributes"}));
    }
    for (const auto& file : attributeFiles_) attributes(file);
  }

  bool bad_ = false;
  std::vector<FileId> ids_;
  std::string gitDir_, top_;                    // the repository whose config is being read
  std::set<std::string, std::less<>> drivers_;  // outer drivers with a program
  std::vector<std::string> attributeFiles_;     // core.attributesFile of the outer config
  size_t repositories_ = 0;
  size_t attributeFilesRead_ = 0;
};

struct Cached {
  std::vector<FileId> ids;
  bool names = false;
};

core::Mutex cacheMu;
std::unordered_map<std::string, Cached> cache GUARDED_BY(cacheMu);

bool stillSame(const std::vector<FileId>& ids) {
  return std::all_of(ids.begin(), ids.end(), [](const FileId& id) { return identify(id.path) == id; });
}

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

std::optional<std::vector<internal::GitIndexEntry>> parseIndexWith(std::string_view d, size_t hashSize) {
  if (d.size() < 12 + hashSize || d.substr(0, 4) != "DIRC") return std::nullopt;
  const auto* u = reinterpret_cast<const unsigned char*>(d.data());
  const uint32_t version = be32(u + 4);
  const uint32_t count = be32(u + 8);
  if (version < 2 || version > 4) return std::nullopt;
  const size_t end = d.size() - hashSize;  // the trailing checksum
  const size_t fixed = 40 + hashSize + 2;  // stat data, object name, flags
  std::vector<internal::GitIndexEntry> out;
  out.reserve(std::min<size_t>(count, 1 << 16));
  std::string prev;
  size_t pos = 12;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t start = pos;
    if (fixed > end - pos) return std::nullopt;
    const uint32_t mode = be32(u + pos + 24);
    const uint32_t flags = (uint32_t{u[pos + 40 + hashSize]} << 8) | u[pos + 41 + hashSize];
    pos += fixed;
    if (flags & 0x4000) {
      if (version < 3 || end - pos < 2) return std::nullopt;
      pos += 2;
    }
    std::string name;
    if (version == 4) {
      // The name drops a number of bytes of the previous one and adds a suffix.
      uint64_t strip = 0;
      for (int n = 0;; ++n) {
        if (pos >= end || n > 8) return std::nullopt;
        const unsigned char c = u[pos++];
        strip = (strip << 7) | (c & 127);
        if (!(c & 128)) break;
        strip += 1;
      }
      const size_t nul = d.find('\0', pos);
      if (strip > prev.size() || nul == std::string_view::npos || nul >= end) return std::nullopt;
      name = prev.substr(0, prev.size() - strip);
      name.append(d.substr(pos, nul - pos));
      pos = nul + 1;
    } else {
      const size_t nul = d.find('\0', pos);
      if (nul == std::string_view::npos || nul >= end) return std::nullopt;
      name.assign(d.substr(pos, nul - pos));
      // Entries are padded with NULs to a multiple of eight bytes.
      pos = start + ((nul - start + 8) & ~size_t{7});
      if (pos > end) return std::nullopt;
    }
    const uint32_t nameLen = flags & 0xfff;
    if (nameLen != 0xfff && nameLen != name.size()) return std::nullopt;
    out.push_back({name, mode});
    prev = std::move(name);
  }
  while (pos < end) {
    if (end - pos < 8) return std::nullopt;
    const std::string_view signature = d.substr(pos, 4);
    const uint32_t len = be32(u + pos + 4);
    pos += 8;
    if (len > end - pos) return std::nullopt;
    if (signature == "link") return std::nullopt;
    pos += len;
  }
  return out;
}

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isKeyChar(int c) { return isAlpha(c) || (c >= '0' && c <= '9') || c == '-'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// The character reader of git's config parser: CR LF reads as LF, the end
// as LF with eof set.
class ConfigReader {
 public:
  explicit ConfigReader(std::string_view text) : text_(text) {}
  int Next() {
    if (pos_ >= text_.size()) {
      eof_ = true;
      return '\n';
    }
    const unsigned char c = static_cast<unsigned char>(text_[pos_++]);
    if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') {
      ++pos_;
      return '\n';
    }
    return c;
  }
  bool Eof() const { return eof_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// The section header after "[": "name]", "name.sub]" (all lowercased) or
// `name "sub"]` (the subsection kept as written).
std::optional<std::string> parseSection(ConfigReader& r) {
  std::string name;
  for (;;) {
    int c = r.Next();
    if (r.Eof()) return std::nullopt;
    if (c == ']') return name.empty() ? std::nullopt : std::optional(name);
    if (isSpace(c)) {
      do {
        if (c == '\n') return std::nullopt;
        c = r.Next();
      } while (isSpace(c));
      if (c != '"' || name.empty()) return std::nullopt;
      name.push_back('.');
      for (;;) {
        c = r.Next();
        if (c == '\n') return std::nullopt;
        if (c == '"') break;
        if (c == '\\') {
          c = r.Next();
          if (c == '\n') return std::nullopt;
        }
        name.push_back(static_cast<char>(c));
      }
      if (r.Next() != ']') return std::nullopt;
      return name;
    }
    if (!isKeyChar(c) && c != '.') return std::nullopt;
    name.push_back(lower(c));
  }
}

// A value after "=", up to and including the end of its line.
std::optional<std::string> parseValue(ConfigReader& r) {
  std::string value;
  bool quote = false;
  bool comment = false;
  size_t spaces = 0;
  for (;;) {
    int c = r.Next();
    if (c == '\n') {
      if (quote) return std::nullopt;
      return value;
    }
    if (comment) continue;
    if (isSpace(c) && !quote) {
      if (!value.empty()) ++spaces;
      continue;
    }
    if (!quote && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    value.append(spaces, ' ');
    spaces = 0;
    if (c == '\\') {
      c = r.Next();
      switch (c) {
        case '\n':
          continue;  // a continued line
        case 't':
          c = '\t';
          break;
        case 'b':
          c = '\b';
          break;
        case 'n':
          c = '\n';
          break;
        case '\\':
        case '"':
          break;
        default:
          return std::nullopt;
      }
      value.push_back(static_cast<char>(c));
      continue;
    }
    if (c == '"') {
      quote = !quote;
      continue;
    }
    value.push_back(static_cast<char>(c));
  }
}

}  // namespace

namespace internal {

std::optional<std::vector<GitConfigEntry>> parseGitConfig(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  ConfigReader r(text);
  std::vector<GitConfigEntry> out;
  std::string section;
  bool comment = false;
  for (;;) {
    int c = r.Next();
    if (c == '\n') {
      if (r.Eof()) return out;
      comment = false;
      continue;
    }
    if (comment || isSpace(c)) continue;
    if (c == '#' || c == ';') {
      comment = true;
      continue;
    }
    if (c == '[') {
      auto s = parseSection(r);
      if (!s) return std::nullopt;
      section = std::move(*s);
      continue;
    }
    // A key before any section is one git would file under no section.
    if (!isAlpha(c) || section.empty()) return std::nullopt;
    std::string name(1, lower(c));
    for (;;) {
      c = r.Next();
      if (r.Eof() || !isKeyChar(c)) break;
      name.push_back(lower(c));
    }
    while (c == ' ' || c == '\t') c = r.Next();
    GitConfigEntry e{section + "." + name, std::nullopt};
    if (c != '\n') {
      if (c != '=') return std::nullopt;
      e.value = parseValue(r);
      if (!e.value) return std::nullopt;
    }
    out.push_back(std::move(e));
  }
}

std::optional<std::vector<GitIndexEntry>> parseGitIndex(std::string_view data) {
  if (auto sha1 = parseIndexWith(data, 20)) return sha1;
  return parseIndexWith(data, 32);
}

}  // namespace internal

bool GitNamesProgram(std::string_view dir) {
  std::string key(dir);
  for (const auto& p : outerConfigPaths()) key += '\0' + p;
  std::optional<Cached> hit;
  {
    core::MutexLock lock(cacheMu);
    if (auto it = cache.find(key); it != cache.end()) hit = it->second;
  }
  // Stat calls happen outside the lock; a result another thread stores
  // meanwhile is as good as ours.
  if (hit && stillSame(hit->ids)) return hit->names;
  Check check;
  const bool names = check.Run(dir);
  Cached fresh{check.TakeIds(), names};
  core::MutexLock lock(cacheMu);
  if (cache.size() >= internal::kMaxCachedGitChecks) cache.clear();
  cache[key] = std::move(fresh);
  return names;
}

}  // namespace approvals
