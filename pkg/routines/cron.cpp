/*
 * Checks a cron text and returns it in normalised form. ParseCron first tries the shorthands, then
 * splits the text into five fields and passes each one to validateField with that position's
 * bounds, stopping at the first bad field. Numbers are read by readInt, where a failed read counts
 * the same as a value out of range.
 */
#include "pkg/routines/cron.h"

#include <charconv>
#include <optional>

#include "pkg/core/gotext.h"

namespace routines {

namespace {

// readInt reads a signed decimal integer as Go's strconv.Atoi does: an
// optional sign, then only digits (leading zeros allowed), within 64 bits.
std::optional<int64_t> readInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  // An unsigned read accepts no sign of its own, so "+-5" fails, and the check on end refuses
  // leftovers as in "5x".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // The lowest value is returned by name, since its magnitude has no positive int64_t to negate.
  if (negative) return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

core::Result<void> validateField(std::string_view field, int64_t min, int64_t max) {
  if (field == "*") return {};
  if (field.starts_with("*/")) {
    auto step = readInt(field.substr(2));
    if (!step || *step < 1) return core::Failf("invalid step value");
    return {};
  }
  size_t start = 0;
  // Takes one comma item per pass: "1,6,12" gives "1", "6" and "12". An empty item, as in "1,,2",
  // does not read and is refused.
  while (true) {
    size_t comma = field.find(',', start);
    std::string_view item =
        field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Any dash makes the item a range, so "-1" splits into "" and "1" and fails as a range, not as
    // a value.
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      auto v = readInt(item);
      if (!v || *v < min || *v > max) return core::Failf("value out of bounds");
    } else {
      if (item.find('-', dash + 1) != std::string_view::npos) return core::Failf("invalid range format");
      auto low = readInt(item.substr(0, dash));
      auto high = readInt(item.substr(dash + 1));
      if (!low || !high || *low < min || *high > max || *low > *high) return core::Failf("range out of bounds");
    }
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

struct Bounds {
  const char* name;
  int64_t min;
  int64_t max;
};
// The order is that of the fields in the text, because ParseCron pairs the two by index.
constexpr Bounds kFields[] = {
    {"minute", 0, 59}, {"hour", 0, 23}, {"day-of-month", 1, 31}, {"month", 1, 12}, {"day-of-week", 0, 6},
};

struct Shorthand {
  std::string_view word;
  std::string_view expansion;
};
constexpr Shorthand kShorthands[] = {
    {"@hourly", "0 * * * *"}, {"@daily", "0 0 * * *"},   {"@midnight", "0 0 * * *"},
    {"@weekly", "0 0 * * 0"}, {"@monthly", "0 0 1 * *"},
};

}  // namespace

core::Result<CronSchedule> ParseCron(std::string_view text) {
  std::string_view trimmed = core::TrimSpace(text);
  if (trimmed.empty()) return core::Fail(ErrInvalidCron);
  std::string lower = core::AsciiLower(trimmed);
  for (const auto& s : kShorthands) {
    if (lower == s.word) return CronSchedule{std::string(s.expansion)};
  }
  auto fields = core::Fields(trimmed);
  // An unknown word such as "@yearly" ends up here as one field.
  if (fields.size() != std::size(kFields)) {
    return core::Fail(core::Wrapf(ErrInvalidCron, "{} (got {} fields)", ErrInvalidCron.Text(), fields.size()));
  }
  for (size_t i = 0; i < fields.size(); i++) {
    if (auto ok = validateField(fields[i], kFields[i].min, kFields[i].max); !ok) {
      return core::Failf("{} field error: {}", kFields[i].name, ok.error().Text());
    }
  }
  // Only the ends are trimmed; tabs and double spaces between fields stay as given.
  return CronSchedule{std::string(trimmed)};
}

}  // namespace routines
