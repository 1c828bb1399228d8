#pragma once
// Stream cursors: "run:" followed by a frame's decimal sequence number.
// Numbers count from 1 with the first frame of the process and start again
// with every run, so a cursor only means something to the process that
// issued it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sse {

inline constexpr std::string_view kCursorPrefix = "run:";

// FormatCursor gives "run:" and n in decimal, without leading zeros.
std::string FormatCursor(int64_t n);

// ParseCursor reads a text that begins with "run:" and continues with a
// decimal 64-bit integer as Go's strconv.ParseInt(s, 10, 64) accepts it: an
// optional "+" or "-", then one or more digits (leading zeros allowed),
// within the int64 range; nothing else may follow. nullopt for anything that
// is not a cursor.
std::optional<int64_t> ParseCursor(std::string_view text);

}  // namespace sse
