#pragma once
// The program's two forms of time.
//
// Time is a record time: an instant in UTC with nanosecond precision. The
// zero Time is year 1, January 1, 00:00:00 UTC (a time never set). Its
// text form is RFC 3339 with "Z" and up to nine fraction digits, trailing
// zeros dropped and no fraction when it is zero ("2026-01-02T10:20:30.5Z").
//
// An event time is plain text: the current UTC second in RFC 3339, always
// 20 characters ("2026-01-02T10:20:30Z").

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace core {

class Time {
 public:
  // The zero time.
  constexpr Time() = default;
  static Time Now();
  static Time FromUnixNanos(int64_t ns);
  static Time FromUnix(int64_t sec, int32_t nsec);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since the Unix epoch; only meaningful for years 1678..2262.
  int64_t UnixNanos() const { return sec_ * 1'000'000'000 + nsec_; }

  // RFC 3339 in UTC with the shortest fraction (Go's RFC3339Nano).
  std::string Format() const;
  // AppendFormat appends what Format returns.
  void AppendFormat(std::string& out) const;
  // Parses RFC 3339 text with "Z" or a numeric offset and an optional
  // fraction of up to nine digits; the result is in UTC.
  static Result<Time> Parse(std::string_view text);

  Time Add(std::chrono::nanoseconds d) const;
  // this - other.
  std::chrono::nanoseconds Sub(const Time& other) const;

  auto operator<=>(const Time&) const = default;

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
};

// The current second in UTC as a 20-character RFC 3339 text.
std::string EventTimeNow();
// Formats a Time truncated to whole seconds in the same 20-character form.
std::string EventTime(const Time& t);

// Current Unix time in nanoseconds from the system clock.
int64_t UnixNanosNow();

}  // namespace core
