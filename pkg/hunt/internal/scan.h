#pragma once
// The workspace scan of the auto-approve mode: a cheap picture of every
// file's size and modification time (never contents), taken when a batch
// starts and compared when it ends, so that the recap can name the files
// that commands, the operator or approved edits changed, which Undo does
// not cover.
//
// Pure functions over the file system; no state, safe from any thread. A
// scan of a big tree takes a fair fraction of a second: the controller runs
// them outside its lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/core/json.h"
#include "pkg/hunt/batch.h"

namespace hunt::internal {

// Sig is what the scan keeps of one file.
struct Sig {
  int64_t s = 0;  // size in bytes
  int64_t m = 0;  // modification time in nanoseconds since the Unix epoch
  bool operator==(const Sig&) const = default;
};
constexpr auto JsonFields(const Sig*) {
  using core::json::Field;
  return std::make_tuple(Field("s", &Sig::s), Field("m", &Sig::m));
}

// Scan maps a path relative to the root, "/"-separated, to its Sig. Having
// no scan (nullopt) means the picture could not be taken; an empty Scan is
// a picture of a tree without files.
using Scan = std::map<std::string, Sig>;

// The most files a scan counts; one more and there is no scan.
inline constexpr size_t kMaxScanFiles = 50'000;
// The most CmdFile records a comparison keeps; the rest are only counted.
inline constexpr size_t kMaxCmdFiles = 200;

// scanTree walks the tree below root depth first (workspace::WalkFolder), recording every regular
// file and symbolic link (the link's own information). Folders named ".git"
// are never entered, nor (below the root) "node_modules", "vendor",
// "target" and ".venv". Unreadable folders and entries are passed over, so
// a root that cannot be read gives an empty scan. An empty root, or more
// than kMaxScanFiles counted files, gives no scan. Links are never followed
// below the root; a root given through a link is followed.
std::optional<Scan> scanTree(std::string_view root);

// scanSkipped names the skipped folders that occur anywhere in the tree
// (the root included), each once, in the order "node_modules", "vendor",
// "target", ".venv". ".git" is not entered and not reported.
std::vector<std::string> scanSkipped(std::string_view root);

// EncodeScan is the scan file's text: one compact JSON object, members in
// ascending key order, each {"s": size, "m": mtime}.
std::string EncodeScan(const Scan& scan);
// DecodeScan reads a scan file's text; nullopt for text that is not such an
// object, and for the JSON literal null.
std::optional<Scan> DecodeScan(std::string_view text);

struct ScanDiff {
  std::vector<CmdFile> files;  // sorted by path in byte order, at most kMaxCmdFiles
  int64_t more = 0;            // how many beyond those
};

// DiffScans compares two pictures, leaving out the agent's own paths
// (edit paths, "\" read as "/" and cleaned): "added" for a path only in
// `fresh`, "changed" for a different size or time, "deleted" for a path only
// in `start`.
ScanDiff DiffScans(const Scan& start, const Scan& fresh, const std::vector<std::string>& agentPaths);

}  // namespace hunt::internal
