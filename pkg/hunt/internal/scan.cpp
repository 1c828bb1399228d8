#include "pkg/hunt/internal/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"

namespace hunt::internal {

namespace {

// Bulky folders of dependencies and build output: a command's changes in
// them are noise in the recap, and walking them would spend the file budget.
constexpr std::array<std::string_view, 4> kSkippedFolders = {"node_modules", "vendor", "target", ".venv"};

bool isSkippedFolder(std::string_view name) {
  return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end();
}

std::string toSlash(std::string_view p) {
  std::string out(p);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

int64_t mtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// openDirBelow opens a folder entry of dfd without following a link, so the
// walk never leaves the tree through one.
int openDirBelow(int dfd, const char* name) {
  return ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The type of an entry, from the directory itself when it says, else from
// its own information (filled into st).
unsigned char entryType(int dfd, const dirent* e, struct stat& st, bool& haveStat) {
  haveStat = false;
  if (e->d_type != DT_UNKNOWN) return e->d_type;
  if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  haveStat = true;
  return IFTODT(st.st_mode);
}

bool isDotOrDotDot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

class TreeWalker {
 public:
  // walk takes ownership of dfd.
  void walk(int dfd, const std::string& prefix) {
    DIR* d = ::fdopendir(dfd);
    if (d == nullptr) {
      ::close(dfd);
      return;
    }
    while (!over_) {
      const dirent* e = ::readdir(d);
      if (e == nullptr) break;
      if (isDotOrDotDot(e->d_name)) continue;
      struct stat st {};
      bool haveStat = false;
      unsigned char type = entryType(::dirfd(d), e, st, haveStat);
      std::string_view name(e->d_name);
      if (type == DT_DIR) {
        if (name == ".git" || isSkippedFolder(name)) continue;
        int child = openDirBelow(::dirfd(d), e->d_name);
        if (child >= 0) walk(child, prefix + std::string(name) + "/");
        continue;
      }
      if (type != DT_REG && type != DT_LNK) continue;  // devices, pipes, sockets
      if (++counted_ > kMaxScanFiles) {
        over_ = true;
        break;
      }
      if (!haveStat && ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      out_.emplace(toSlash(prefix + std::string(name)), Sig{static_cast<int64_t>(st.st_size), mtimeNanos(st)});
    }
    ::closedir(d);
  }

  std::optional<Scan> result() && {
    if (over_) return std::nullopt;
    return std::move(out_);
  }

 private:
  Scan out_;
  size_t counted_ = 0;
  bool over_ = false;
};

void findSkipped(int dfd, std::set<std::string_view>& seen) {
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    if (isDotOrDotDot(e->d_name)) continue;
    struct stat st {};
    bool haveStat = false;
    if (entryType(::dirfd(d), e, st, haveStat) != DT_DIR) continue;
    std::string_view name(e->d_name);
    if (name == ".git") continue;
    if (auto it = std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name); it != kSkippedFolders.end()) {
      seen.insert(*it);
      continue;
    }
    int child = openDirBelow(::dirfd(d), e->d_name);
    if (child >= 0) findSkipped(child, seen);
  }
  ::closedir(d);
}

}  // namespace

std::optional<Scan> scanTree(std::string_view root) {
  if (root.empty()) return std::nullopt;
  std::string rootPath(root);
  if (core::filepath::Base(rootPath) == ".git") return Scan{};
  int dfd = ::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Scan{};
  TreeWalker w;
  w.walk(dfd, "");
  return std::move(w).result();
}

std::vector<std::string> scanSkipped(std::string_view root) {
  std::vector<std::string> out;
  if (root.empty()) return out;
  std::string rootPath(root);
  std::string base = core::filepath::Base(rootPath);
  if (base == ".git") return out;
  if (isSkippedFolder(base)) return {base};
  std::set<std::string_view> seen;
  int dfd = ::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) findSkipped(dfd, seen);
  for (std::string_view name : kSkippedFolders) {
    if (seen.contains(name)) out.emplace_back(name);
  }
  return out;
}

std::string EncodeScan(const Scan& scan) {
  // Written by hand: a JSON library's ordered object inserts in linear
  // time, which for 50,000 members is quadratic.
  std::string out;
  out.reserve(scan.size() * 48 + 2);
  out.push_back('{');
  bool first = true;
  for (const auto& [path, sig] : scan) {
    if (!first) out.push_back(',');
    first = false;
    out += core::json::ToWire(core::json::Json(path));
    fmt::format_to(std::back_inserter(out), ":{{\"s\":{},\"m\":{}}}", sig.s, sig.m);
  }
  out.push_back('}');
  return out;
}

namespace {

bool decodeInt(const nlohmann::json& v, int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(n);
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<int64_t>();
  return true;
}

}  // namespace

std::optional<Scan> DecodeScan(std::string_view text) {
  // A plain (sorted) object: see EncodeScan.
  nlohmann::json j = nlohmann::json::parse(core::ToValidUTF8(text), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Scan out;
  for (const auto& [path, v] : j.items()) {
    Sig sig;
    if (!v.is_null()) {
      if (!v.is_object()) return std::nullopt;
      for (const auto& [key, n] : v.items()) {
        int64_t* dst = nullptr;
        if (key == "s" || key == "S") dst = &sig.s;
        if (key == "m" || key == "M") dst = &sig.m;
        if (dst != nullptr && !decodeInt(n, *dst)) return std::nullopt;
      }
    }
    out.emplace(path, sig);
  }
  return out;
}

ScanDiff DiffScans(const Scan& start, const Scan& fresh, const std::vector<std::string>& agentPaths) {
  std::set<std::string> agent;
  for (const auto& p : agentPaths) agent.insert(core::filepath::Clean(toSlash(p)));
  std::vector<CmdFile> all;
  for (const auto& [path, sig] : fresh) {
    if (agent.contains(path)) continue;
    auto it = start.find(path);
    if (it == start.end()) {
      all.push_back({path, "added"});
    } else if (!(it->second == sig)) {
      all.push_back({path, "changed"});
    }
  }
  for (const auto& [path, sig] : start) {
    if (fresh.contains(path) || agent.contains(path)) continue;
    all.push_back({path, "deleted"});
  }
  std::sort(all.begin(), all.end(), [](const CmdFile& a, const CmdFile& b) { return a.path < b.path; });
  ScanDiff d;
  if (all.size() > kMaxCmdFiles) {
    d.more = static_cast<int64_t>(all.size() - kMaxCmdFiles);
    all.resize(kMaxCmdFiles);
  }
  d.files = std::move(all);
  return d;
}

}  // namespace hunt::internal
