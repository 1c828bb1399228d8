#include "pkg/sse/cursor.h"

#include <limits>

#include <fmt/format.h>

namespace sse {

std::string FormatCursor(int64_t n) { return fmt::format("{}{}", kCursorPrefix, n); }

std::optional<int64_t> ParseCursor(std::string_view text) {
  if (!text.starts_with(kCursorPrefix)) return std::nullopt;
  std::string_view s = text.substr(kCursorPrefix.size());
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The magnitude may reach 2^63 only for a negative number.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  // -(2^63) has no positive int64 counterpart; negate in unsigned arithmetic.
  return static_cast<int64_t>(~magnitude + 1);
}

}  // namespace sse
