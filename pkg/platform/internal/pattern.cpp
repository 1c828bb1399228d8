/*
 * Parses route patterns such as "GET example/a/{x}", ranks them by the requests they match, and
 * matches request paths against them. ParsePattern yields a method, a host and a segment list that
 * is never empty on success, which the code calling last() relies on. Two patterns are compared
 * piece by piece, and combine folds the results into one Relation, read from the first pattern's
 * side. ConflictsWith decides from that Relation, and DescribeConflict builds sample paths to
 * explain the clash. For matching, a path is split into a RequestPath, which MatchPath walks in
 * step with the segments.
 */
#include "pkg/platform/internal/pattern.h"

#include <algorithm>
#include <set>

#include "pkg/core/gotext.h"
#include "pkg/platform/http.h"
#include "pkg/platform/internal/urlpath.h"

namespace platform::http::internal {

namespace {

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool validMethod(std::string_view m) {
  return !m.empty() &&
         std::all_of(m.begin(), m.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// A Go identifier; bytes of non-ASCII letters are let through as letters.
bool validWildcardName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// The segment decoded, or as it is when it does not decode.
std::string unescapeSegment(std::string_view s) {
  auto r = PathUnescape(s);
  return r ? *std::move(r) : std::string(s);
}

Relation inverse(Relation r) {
  if (r == Relation::MoreSpecific) return Relation::MoreGeneral;
  if (r == Relation::MoreGeneral) return Relation::MoreSpecific;
  return r;
}

// Folds the relation of one part with that of the next. Disjoint wins over everything, Equivalent
// changes nothing, and opposite directions give Overlaps: "/a/{x}" against "/{y}/b" is
// MoreSpecific, then MoreGeneral, so neither pattern contains the other.
Relation combine(Relation r1, Relation r2) {
  switch (r1) {
    case Relation::Equivalent:
      return r2;
    case Relation::Disjoint:
      return Relation::Disjoint;
    case Relation::Overlaps:
      return r2 == Relation::Disjoint ? Relation::Disjoint : Relation::Overlaps;
    default:
      if (r2 == Relation::Equivalent) return r1;
      if (r2 == inverse(r1)) return Relation::Overlaps;
      return r2;
  }
}

// The multi tests come first because a multi segment is also marked wild and, unlike a plain
// wildcard, takes in the final slash.
Relation compareSegments(const Segment& s1, const Segment& s2) {
  if (s1.multi && s2.multi) return Relation::Equivalent;
  if (s1.multi) return Relation::MoreGeneral;
  if (s2.multi) return Relation::MoreSpecific;
  if (s1.wild && s2.wild) return Relation::Equivalent;
  if (s1.wild) return s2.s == "/" ? Relation::Disjoint : Relation::MoreGeneral;  // "{x}" never matches the "{$}" slash
  if (s2.wild) return s1.s == "/" ? Relation::Disjoint : Relation::MoreSpecific;
  return s1.s == s2.s ? Relation::Equivalent : Relation::Disjoint;
}

Relation compareMethods(const Pattern& a, const Pattern& b) {
  if (a.method == b.method) return Relation::Equivalent;
  if (a.method.empty()) return Relation::MoreGeneral;
  if (b.method.empty()) return Relation::MoreSpecific;
  if (a.method == "GET" && b.method == "HEAD") return Relation::MoreGeneral;  // GET serves HEAD too
  if (b.method == "GET" && a.method == "HEAD") return Relation::MoreSpecific;
  return Relation::Disjoint;
}

// Writes a segment as sample path text. A wildcard's own name stands in for its value, so "{id}"
// gives "/id"; a multi or "{$}" segment gives just the slash.
void writeSegment(std::string& b, const Segment& s) {
  b += '/';
  if (!s.multi && s.s != "/") b += s.s;
}

// A path both patterns match (they overlap).
std::string commonPath(const Pattern& p1, const Pattern& p2) {
  std::string b;
  size_t i = 0;
  for (; i < p1.segments.size() && i < p2.segments.size(); i++) {
    // The literal side is preferred, since a wildcard accepts it: "/a/{x}" and "/{y}/b" give
    // "/a/b".
    writeSegment(b, p1.segments[i].wild ? p2.segments[i] : p1.segments[i]);
  }
  for (size_t j = i; j < p1.segments.size(); j++) writeSegment(b, p1.segments[j]);
  for (size_t j = i; j < p2.segments.size(); j++) writeSegment(b, p2.segments[j]);
  return b;
}

// A path p1 matches and p2 does not (they overlap).
std::string differencePath(const Pattern& p1, const Pattern& p2) {
  std::string b;
  size_t i = 0;
  for (; i < p1.segments.size() && i < p2.segments.size(); i++) {
    const Segment& s1 = p1.segments[i];
    const Segment& s2 = p2.segments[i];
    if (s1.multi && s2.multi) {
      b += '/';
      return b;
    }
    // p1's multi accepts whatever follows, so a bare slash is enough to miss a literal or plain
    // wildcard in p2. Against "{$}" the bare slash would match both, so some text has to follow
    // it.
    if (s1.multi && !s2.multi) {
      b += '/';
      if (s2.s == "/") b += s1.s.empty() ? "x" : s1.s;
      return b;
    }
    // A wildcard is written as its name, which here equals p2's literal and would match it. "{b}"
    // against "b" therefore gives "/bx".
    if (s1.wild && !s1.multi && !s2.wild && s1.s == s2.s) {
      b += '/';
      b += s2.s + "x";
    } else {
      writeSegment(b, s1);
    }
  }
  for (size_t j = i; j < p1.segments.size(); j++) writeSegment(b, p1.segments[j]);
  for (size_t j = i; j < p2.segments.size(); j++) writeSegment(b, p2.segments[j]);
  return b;
}

}  // namespace

// Splits "[METHOD ]HOST/PATH" and checks each part, failing at the first error. An absent method
// or host stays empty; an empty method stands for all methods.
core::Result<Pattern> ParsePattern(std::string_view s) {
  if (s.empty()) return core::Failf("empty pattern");
  Pattern p;
  p.str = std::string(s);
  std::string_view rest = s;
  if (size_t sp = s.find_first_of(" \t"); sp != std::string_view::npos) {
    p.method = std::string(s.substr(0, sp));
    rest = s.substr(sp + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!validMethod(p.method)) return core::Failf("invalid method {}", core::Quote(p.method));
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return core::Failf("host/path missing /");
  p.host = std::string(rest.substr(0, slash));
  rest.remove_prefix(slash);
  if (p.host.find('{') != std::string::npos) return core::Failf("host contains '{{' (missing initial '/'?)");
  // Requests are matched by their cleaned path, so an unclean pattern
  // could never match.
  if (p.method != "CONNECT" && rest != CleanRequestPath(rest)) {
    return core::Failf("non-CONNECT pattern with unclean path can never match");
  }
  std::set<std::string, std::less<>> seen;
  while (!rest.empty()) {
    // rest begins with '/' on each pass: it was cut at the first slash, and later at the slash
    // that ended the previous segment.
    rest.remove_prefix(1);  // the '/'
    if (rest.empty()) {
      // A trailing slash is an unnamed multi wildcard, so "/a/" becomes "a" plus a segment that
      // matches the rest without recording a value.
      p.segments.push_back({"", true, true});
      break;
    }
    size_t end = rest.find('/');
    std::string_view seg = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // Braces are looked for before decoding, so "%7Bx%7D" is a literal segment and no wildcard.
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      p.segments.push_back({unescapeSegment(seg), false, false});
      continue;
    }
    if (brace != 0) return core::Failf("bad wildcard segment (must start with '{{')");
    if (seg.back() != '}') return core::Failf("bad wildcard segment (must end with '}}')");
    // The checks above leave at least "{}", so the size minus two cannot wrap around.
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return core::Failf("{{$}} not at end");
      // "{$}" is kept as the literal "/", the same text RequestPath gives the piece for a final
      // slash.
      p.segments.push_back({"/", false, false});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return core::Failf("{{...}} wildcard not at end");
    if (name.empty()) return core::Failf("empty wildcard");
    if (!validWildcardName(name)) return core::Failf("bad wildcard name {}", core::Quote(name));
    if (!seen.emplace(name).second) return core::Failf("duplicate wildcard name {}", core::Quote(name));
    p.segments.push_back({std::string(name), true, multi});
  }
  return p;
}

Relation ComparePaths(const Pattern& a, const Pattern& b) {
  const auto& s1 = a.segments;
  const auto& s2 = b.segments;
  // Without a final "..." a pattern matches paths of its own length only.
  if (s1.size() != s2.size() && !a.last().multi && !b.last().multi) return Relation::Disjoint;
  Relation rel = Relation::Equivalent;
  size_t i = 0;
  for (; i < s1.size() && i < s2.size(); i++) {
    rel = combine(rel, compareSegments(s1[i], s2[i]));
    if (rel == Relation::Disjoint) return rel;
  }
  if (s1.size() == s2.size()) return rel;
  // The shorter pattern's final multi covers the longer one's extra segments, so it is more
  // general there. "/a/{r...}" against "/{x}/b/c" is still Overlaps, because its first segment is
  // more specific.
  if (s1.size() < s2.size() && a.last().multi) return combine(rel, Relation::MoreGeneral);
  if (s2.size() < s1.size() && b.last().multi) return combine(rel, Relation::MoreSpecific);
  // Here just the longer pattern ends in a multi, which needs a piece of its own: "/a" and
  // "/a/{r...}" share no path.
  return Relation::Disjoint;
}

Relation CompareMethodsAndPaths(const Pattern& a, const Pattern& b) {
  Relation m = compareMethods(a, b);
  if (m == Relation::Disjoint) return m;
  return combine(m, ComparePaths(a, b));
}

bool ConflictsWith(const Pattern& a, const Pattern& b) {
  // Patterns for different hosts never compete: a request has one host,
  // and a pattern with a host beats one without.
  if (a.host != b.host) return false;
  Relation r = CompareMethodsAndPaths(a, b);
  // When one pattern is strictly more specific there is no conflict, as that one can be preferred.
  return r == Relation::Equivalent || r == Relation::Overlaps;
}

// Expects patterns for which ConflictsWith is true. Methods never compare as Overlaps, so once
// equal patterns and overlapping paths are dealt with, method and path must point in opposite
// directions, and the last two messages cover both ways round.
std::string DescribeConflict(const Pattern& a, const Pattern& b) {
  Relation m = compareMethods(a, b);
  Relation p = ComparePaths(a, b);
  Relation r = combine(m, p);
  if (r == Relation::Equivalent) return fmt::format("{} matches the same requests as {}", a.str, b.str);
  if (p == Relation::Overlaps) {
    return fmt::format(
        "{0} and {1} both match some paths, like {2}.\nBut neither is more specific than the other.\n"
        "{0} matches {3}, but {1} doesn't.\n{1} matches {4}, but {0} doesn't.",
        a.str, b.str, core::Quote(commonPath(a, b)), core::Quote(differencePath(a, b)),
        core::Quote(differencePath(b, a)));
  }
  if (m == Relation::MoreGeneral && p == Relation::MoreSpecific) {
    return fmt::format("{} matches more methods than {}, but has a more specific path pattern", a.str, b.str);
  }
  return fmt::format("{} matches fewer methods than {}, but has a more general path pattern", a.str, b.str);
}

// Cuts the path at its slashes, leaving pieces undecoded and noting where each one's slash stands.
// "/a/b%2Fc/" gives "a" at 0, "b%2Fc" at 2, marked escaped, and "/" at 8. The first byte is
// dropped unchecked, so the path should begin with '/'.
RequestPath::RequestPath(std::string_view p) : path(p) {
  pieces.reserve(8);
  std::string_view rest = p;
  while (!rest.empty()) {
    const size_t at = p.size() - rest.size();
    if (rest == "/") {
      pieces.push_back({"/", at, false});
      break;
    }
    rest.remove_prefix(1);
    size_t end = rest.find('/');
    std::string_view text = rest.substr(0, end);
    pieces.push_back({text, at, text.find('%') != std::string_view::npos});
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
}

// Values are appended as segments match and are not taken back when a later segment fails, so the
// contents of values count only after a true result.
bool MatchPath(const Pattern& p, const RequestPath& path, PathValues* values) {
  size_t i = 0;
  const size_t n = path.pieces.size();
  // Each segment takes one piece, a final "..." the rest (one at least):
  // most patterns are told apart by their length alone.
  if (p.last().multi ? n < p.segments.size() : n != p.segments.size()) return false;
  for (const Segment& seg : p.segments) {
    if (i == n) return false;
    const RequestPath::Piece& piece = path.pieces[i++];
    if (seg.multi) {
      // The value is cut from the whole path, past the piece's slash, to keep inner slashes:
      // "/files/{p...}" on "/files/a/b" takes the piece at 6 and yields "a/b". On "/files/" it
      // yields an empty value.
      if (!seg.s.empty()) values->emplace_back(seg.s, unescapeSegment(path.path.substr(piece.at + 1)));
      return true;
    }
    std::string_view first = piece.text;
    if (!seg.wild) {
      if (seg.s == "/") {
        if (first != "/") return false;
      } else if (first == "/" || !(piece.escaped ? unescapeSegment(first) == seg.s : first == seg.s)) {
        return false;
      }
    } else {
      // A plain wildcard needs a real segment, so "/a/{x}" does not match "/a/".
      if (first == "/") return false;
      values->emplace_back(seg.s, unescapeSegment(first));
    }
  }
  return i == n;
}

// Meant for a path that p already matches: it tells whether a final multi matched nothing beyond
// its slash. "/a/" has two segments, so "/a/" with two slashes is exact, while "/a/b/" with three
// is not.
bool ExactMatch(const Pattern& p, std::string_view path) {
  if (!p.last().multi) return true;
  if (!path.empty() && path.back() != '/') return false;
  return p.segments.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace platform::http::internal
