#pragma once
// The table of compiled-in files. Its definition is generated at build time
// (embed.cmake) next to an assembler file that holds the bytes.

#include <memory>
#include <span>
#include <string_view>

#include "pkg/web/fs.h"

namespace web::internal {

struct EmbeddedEntry {
  std::string_view name;  // slash-separated, relative to the embedded tree, e.g. "static/index.html"
  const char* begin;      // the file's bytes, in read-only memory for the life of the program
  const char* end;

  std::string_view Contents() const { return {begin, static_cast<size_t>(end - begin)}; }
};

// EmbeddedTable lists every compiled-in file once, sorted by name in byte
// order (std::string_view's order), so that a name can be binary-searched.
std::span<const EmbeddedEntry> EmbeddedTable();

// NewTableFS serves a table sorted as EmbeddedTable is; the table must
// outlive the file system. Folders are implied by the names.
std::shared_ptr<const FileSystem> NewTableFS(std::span<const EmbeddedEntry> table);

}  // namespace web::internal
