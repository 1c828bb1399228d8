#pragma once
// Pattern helpers shared by the package's classification files.

#include <string_view>

#include <re2/re2.h>

namespace approvals::internal {

// MustCompile aborts with the pattern and RE2's error when a pattern of the
// package's own tables does not compile: a programming error, found at the
// first use of the table.
void MustCompile(const RE2& re);

// MatchText is true when re finds a match anywhere in text. Invalid UTF-8
// is read as U+FFFD per byte first, so that a stray byte cannot keep a
// pattern from seeing the words around it.
bool MatchText(const RE2& re, std::string_view text);

}  // namespace approvals::internal
