#include "pkg/hunt/internal/policy_text.h"

#include <charconv>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/core/crypto.h"
#include "pkg/core/gotext.h"

namespace hunt::internal {

std::string categoryLabel(std::string_view category) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"push", "Pushing code"},          {"merge", "Merging to main"},
      {"release", "Tags or releases"},   {"commit", "Committing"},
      {"delete", "Deleting files"},      {"prod_db", "The production database"},
      {"spend", "Spending money"},       {"settings", "Settings changes"},
      {"secrets", "Secrets and keys"},   {"outside", "Outside this project"},
      {"build", "Build and test files"}, {"run_code", "Running code it wrote"},
      {"undo_full", "Too big to undo"},
  };
  for (const auto& [cat, label] : kLabels) {
    if (cat == category) return std::string(label);
  }
  return "Not a routine step";
}

bool changedSince(const FileRec& f, std::string_view content, bool exists) {
  if (f.afterHash.empty()) return false;
  if (exists && core::SHA256Hex(content) == f.afterHash) return false;
  if (f.existed && exists && content == f.before) return false;
  return f.existed || exists;
}

std::string sizeWords(int64_t n) {
  constexpr int64_t kMiB = 1 << 20;
  constexpr int64_t kKiB = 1 << 10;
  if (n >= kMiB && n % kMiB == 0) return fmt::format("{} MB", n / kMiB);
  if (n < kKiB || n % kKiB != 0) return fmt::format("{} bytes", n);
  return fmt::format("{} KB", n / kKiB);
}

std::string countWords(int64_t n, std::string_view one) { return fmt::format("{} {}{}", n, one, n == 1 ? "" : "s"); }

std::string stripToolPrefix(std::string_view text, std::string_view tool) {
  std::string prefix = std::string(tool) + ": ";
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

int64_t exitStatusOf(std::string_view output, bool ok) {
  static const RE2 re(R"(exit status (\d+))");
  re2::StringPiece digits;
  if (RE2::PartialMatch(output, re, &digits)) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && p == digits.data() + digits.size()) return n;
  }
  return ok ? 0 : 1;
}

std::string firstLine(std::string_view output) {
  std::string_view t = core::TrimSpace(output);
  if (size_t nl = t.find('\n'); nl != std::string_view::npos) t = t.substr(0, nl);
  return std::string(t);
}

CheckCounts checkCountsOf(std::string_view output) {
  static const RE2 re(R"((\d+) of (\d+) (?:checks )?passed)");
  re2::StringPiece p, t;
  CheckCounts c;
  if (!RE2::PartialMatch(output, re, &p, &t)) return c;
  int64_t pv = 0, tv = 0;
  if (std::from_chars(p.data(), p.data() + p.size(), pv).ec != std::errc() ||
      std::from_chars(t.data(), t.data() + t.size(), tv).ec != std::errc()) {
    return c;
  }
  c.passed = pv;
  c.total = tv;
  return c;
}

}  // namespace hunt::internal
