#pragma once
// LibraryWire is what the JSON library's own writer gives for j, with
// invalid UTF-8 replaced and "<", ">", "&", U+2028 and U+2029 escaped
// afterwards: the wire form the program's answers had when they were built
// as trees, kept as the reference that the direct writer must match.

#include <string>

#include "pkg/core/json.h"

namespace core::testing {

std::string LibraryWire(const core::json::Json& j);

}  // namespace core::testing
