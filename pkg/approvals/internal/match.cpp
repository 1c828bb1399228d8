#include "pkg/approvals/internal/match.h"

#include <cstdio>
#include <cstdlib>

#include "pkg/core/gotext.h"

namespace approvals::internal {

void MustCompile(const RE2& re) {
  if (!re.ok()) {
    std::fprintf(stderr, "approvals: pattern %s does not compile: %s\n", re.pattern().c_str(), re.error().c_str());
    std::abort();
  }
}

bool MatchText(const RE2& re, std::string_view text) {
  if (core::IsValidUTF8(text)) return RE2::PartialMatch(text, re);
  // Each invalid byte stands for U+FFFD, as it does when the command is
  // shown, so no byte can hide a word from a pattern.
  return RE2::PartialMatch(core::ToValidUTF8(text), re);
}

}  // namespace approvals::internal
