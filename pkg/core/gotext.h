#pragma once
// Small helpers that reproduce texts of Go's formatting that user-visible
// messages quote.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Quote is Go's %q of a string (strconv.Quote): double quotes, the escapes
// \a \b \f \n \r \t \v \\ \", \xNN for bytes of invalid UTF-8, \uNNNN or
// \UNNNNNNNN for runes that are not printable, everything else verbatim.
std::string Quote(std::string_view s);

// FormatDuration is Go's time.Duration.String(): "1h2m3.5s", "1.5ms",
// "300µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// DecodeRune reads one UTF-8 sequence at s[i]; returns the rune and its
// length, or (0xFFFD, 1) for an invalid or truncated sequence.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i);
// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, char32_t r);
// Replaces every invalid UTF-8 sequence with U+FFFD, byte by byte.
std::string ToValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);

// IsSpaceRune is Go's unicode.IsSpace: ASCII and Unicode white space.
bool IsSpaceRune(char32_t r);

// Lower-cases ASCII letters only.
std::string AsciiLower(std::string_view s);
// ASCII case-insensitive equality.
bool EqualFoldAscii(std::string_view a, std::string_view b);
// Trims ASCII and Unicode white space from both ends, like strings.TrimSpace.
std::string_view TrimSpace(std::string_view s);
// Splits s around each run of ASCII and Unicode white space, like
// strings.Fields; no field is empty.
std::vector<std::string_view> Fields(std::string_view s);

// Atoi reads a whole decimal number as Go's strconv.Atoi does: an optional
// sign, then digits only; nothing else, no white space, no overflow.
std::optional<int64_t> Atoi(std::string_view s);

// EnvInRange is the environment variable `name` read with Atoi when it lies
// in [lo, hi]; unset, unreadable or out of range gives nothing. The tests
// shorten production timers through such variables.
std::optional<int64_t> EnvInRange(const char* name, int64_t lo, int64_t hi);

}  // namespace core
