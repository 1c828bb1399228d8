#include "pkg/hunt/internal/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/core/unique_fd.h"
#include "pkg/workspace/walk.h"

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

// The scan walks with the program's one walker: folders held open and
// entries opened below them without following links, in the folders' own
// order (the Scan map sorts).
workspace::WalkOptions scanOptions() {
  workspace::WalkOptions o;
  o.sorted = false;
  o.statEntries = true;
  o.visitOther = false;  // devices, pipes, sockets
  return o;
}

}  // namespace

std::optional<Scan> scanTree(std::string_view root) {
  if (root.empty()) return std::nullopt;
  std::string rootPath(root);
  if (core::filepath::Base(rootPath) == ".git") return Scan{};
  core::UniqueFd dir(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Scan{};
  workspace::WalkOptions o = scanOptions();
  o.skipDir = [](std::string_view name) { return name == ".git" || isSkippedFolder(name); };
  o.maxEntries = kMaxScanFiles;
  Scan out;
  auto walked =
      workspace::WalkFolder(core::Context::Background(), dir.get(), "", o, [&](const workspace::WalkEntry& e) {
        if (e.st != nullptr) {
          out.emplace(toSlash(e.path), Sig{static_cast<int64_t>(e.st->st_size), mtimeNanos(*e.st)});
        }
        return workspace::Visit::kContinue;
      });
  if (!walked || walked->end == workspace::WalkEnd::kBudget) return std::nullopt;
  return out;
}

std::vector<std::string> scanSkipped(std::string_view root) {
  std::vector<std::string> out;
  if (root.empty()) return out;
  std::string rootPath(root);
  std::string base = core::filepath::Base(rootPath);
  if (base == ".git") return out;
  if (isSkippedFolder(base)) return {base};
  std::set<std::string_view> seen;
  if (core::UniqueFd dir(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    workspace::WalkOptions o = scanOptions();
    o.statEntries = false;
    o.visitDirs = true;
    o.skipDir = [](std::string_view name) { return name == ".git"; };
    (void)workspace::WalkFolder(core::Context::Background(), dir.get(), "", o, [&](const workspace::WalkEntry& e) {
      if (e.type != workspace::EntryType::kDir) return workspace::Visit::kContinue;
      auto it = std::find(kSkippedFolders.begin(), kSkippedFolders.end(), e.name);
      if (it == kSkippedFolders.end()) return workspace::Visit::kContinue;
      seen.insert(*it);
      return workspace::Visit::kSkip;
    });
  }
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

bool decodeInt(const core::json::Json& v, int64_t& out) {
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
  // One object of paths: see EncodeScan.
  auto parsed = core::json::Parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const core::json::Json& j = *parsed;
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
