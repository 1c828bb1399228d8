#pragma once
// Workspace file access now lives in pkg/workspace; these names stay for
// the callers that still spell them tools:: (the hunt package). WriteAll is
// the atomic replace.

#include "pkg/tools/safe_path.h"
#include "pkg/workspace/file.h"

namespace tools {

using workspace::MkdirAll;
using workspace::OpenRead;
using workspace::ReadAll;
using workspace::ReadFile;
using workspace::ReadUpTo;
using workspace::Remove;
using workspace::WorkspaceFile;
using workspace::WriteFile;
using workspace::WriteOutcome;

inline core::Result<WriteOutcome> WriteAll(const SafePath& sp, std::string_view content) {
  return workspace::ReplaceFile(sp, content);
}

}  // namespace tools
