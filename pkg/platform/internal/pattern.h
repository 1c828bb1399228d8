#pragma once
// Route patterns with the syntax and precedence of Go 1.22's ServeMux:
// "[METHOD ][HOST]/[PATH]", PATH made of literal segments, "{name}" (one
// segment), a final "{name...}" (the rest), a final "{$}" (the end), and a
// trailing "/" meaning "this and everything below".

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/result.h"

namespace platform::http::internal {

// A segment matches a literal segment (or, when s is "/", the trailing
// slash of "{$}"), one segment (wild), or all that remains (wild and multi;
// s is "" for a trailing slash).
struct Segment {
  std::string s;
  bool wild = false;
  bool multi = false;
};

struct Pattern {
  std::string str;  // as registered
  std::string method;
  std::string host;
  std::vector<Segment> segments;
  const Segment& last() const { return segments.back(); }
};

// ParsePattern parses a pattern; the error says what is wrong with it
// ("{$} not at end", "duplicate wildcard name \"id\"", ...).
core::Result<Pattern> ParsePattern(std::string_view s);

enum class Relation { Equivalent, MoreGeneral, MoreSpecific, Disjoint, Overlaps };

// How the requests that a matches relate to those b matches, by path only
// and by method and path.
Relation ComparePaths(const Pattern& a, const Pattern& b);
Relation CompareMethodsAndPaths(const Pattern& a, const Pattern& b);

// Two patterns conflict when some request matches both and neither is more
// specific; DescribeConflict says why, for the registration failure.
bool ConflictsWith(const Pattern& a, const Pattern& b);
std::string DescribeConflict(const Pattern& a, const Pattern& b);

using PathValues = std::vector<std::pair<std::string, std::string>>;

// RequestPath is an escaped, cleaned request path cut into its segments
// once, for matching against every pattern of a mux. It views the path,
// which must outlive it.
struct RequestPath {
  explicit RequestPath(std::string_view path);

  struct Piece {
    std::string_view text;  // the segment, or "/" for a trailing slash
    size_t at;              // where the rest of the path from this piece on begins (its '/')
    bool escaped;           // text holds a '%'
  };
  std::string_view path;
  std::vector<Piece> pieces;
};

// MatchPath matches a request path against p's segments and adds the
// wildcards' decoded values to *values.
bool MatchPath(const Pattern& p, const RequestPath& path, PathValues* values);

// ExactMatch is Go's exactMatch: p matched path without its final
// "/"-wildcard absorbing anything beyond a trailing slash.
bool ExactMatch(const Pattern& p, std::string_view path);

}  // namespace platform::http::internal
