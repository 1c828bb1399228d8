#pragma once
// A bounded whole-file read beneath the workspace that tells apart the
// outcomes the writers treat differently.

#include <cstddef>
#include <optional>
#include <string>

#include "pkg/core/error.h"
#include "pkg/tools/safe_path.h"

namespace tools::internal {

enum class ReadState { kRead, kMissing, kTooLarge, kFailed };

struct ReadOutcome {
  ReadState state = ReadState::kFailed;
  std::string content;            // kRead only
  std::optional<core::Error> err;  // kMissing and kFailed: the platform's error (workspace_fs.h)
};

// ReadBounded reads the regular file sp names through workspace_fs.h;
// kTooLarge when it holds more than max bytes (checked before and while
// reading). A folder is kFailed with "read <path>: is a directory".
ReadOutcome ReadBounded(const SafePath& sp, size_t max);

}  // namespace tools::internal
