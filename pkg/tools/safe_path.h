#pragma once
// The workspace's containment rule now lives in pkg/workspace; these names
// stay for the callers that still spell them tools:: (the hunt package).

#include "pkg/workspace/safe_path.h"

namespace tools {

using workspace::ErrPathEscapesRoot;
using workspace::ResolveSafe;
using workspace::ResolveSafePath;
using workspace::ResolveSafeWrite;
using workspace::ResolveSafeWritePath;
using workspace::SafePath;

}  // namespace tools
