#pragma once
// ParseCron validates the cron text of a routine. Nothing evaluates a cron
// text against the clock: routines run only when triggered by hand, so the
// schedule is validated, stored and listed, and changes nothing else.

#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace routines {

// ErrInvalidCron: the text is empty, an unknown word, or does not have five
// fields. A wrong field count wraps it as "<text> (got N fields)".
inline const core::Error ErrInvalidCron = core::NewSentinel("invalid cron expression: expected 5 fields or @shorthand");

// CronSchedule is a validated cron text in its normalised form.
struct CronSchedule {
  std::string expr;  // a shorthand's expansion, or the trimmed five-field text
};

// ParseCron trims white space and accepts a shorthand in any letter case
// (@hourly, @daily, @midnight, @weekly, @monthly) or five fields (minute 0-59,
// hour 0-23, day of month 1-31, month 1-12, day of week 0-6), each "*",
// "*/step" (step >= 1) or a comma list of numbers and "low-high" ranges.
// Errors: ErrInvalidCron (possibly wrapped with the field count), or the
// first bad field's "<field> field error: " followed by "invalid step
// value", "value out of bounds", "invalid range format" or "range out of
// bounds".
core::Result<CronSchedule> ParseCron(std::string_view text);

}  // namespace routines
