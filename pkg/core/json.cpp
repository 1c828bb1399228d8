#include "pkg/core/json.h"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <utility>

namespace core::json {

namespace {

// What AppendWireChars does with each byte: copy it, escape it (ASCII), or
// read a UTF-8 sequence from it.
enum : uint8_t { kCopy, kEscape, kSequence };
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      t[c] = kEscape;
    } else if (c >= 0x80) {
      t[c] = kSequence;
    } else {
      t[c] = kCopy;
    }
  }
  return t;
}();

void appendEscapedAscii(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\b':
      out.append("\\b");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    default:
      break;
  }
  // Control characters and the three characters of HTML markup.
  char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
  out.append(esc, sizeof esc);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// sequenceAt reads one UTF-8 sequence at p[0..n), n >= 1, p[0] >= 0x80. It
// returns the bytes it took and whether they form a well-formed character.
// An ill-formed one takes its longest well-formed beginning (at least one
// byte), so that the byte that broke it is read again as a start.
std::pair<size_t, bool> sequenceAt(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c == 0xE0) {
    len = 3, lo = 0xA0;
  } else if (c == 0xED) {
    len = 3, hi = 0x9F;
  } else if (c >= 0xE1 && c <= 0xEF) {
    len = 3;
  } else if (c == 0xF0) {
    len = 4, lo = 0x90;
  } else if (c == 0xF4) {
    len = 4, hi = 0x8F;
  } else if (c >= 0xF1 && c <= 0xF3) {
    len = 4;
  } else {
    return {1, false};
  }
  for (size_t k = 1; k < len; ++k) {
    if (k >= n) return {n, false};
    unsigned char b = p[k];
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {k, false};
  }
  return {len, true};
}

void appendWireTree(std::string& out, const Json& j, bool sorted) {
  switch (j.type()) {
    case Json::value_t::object: {
      const auto& members = j.get_ref<const Json::object_t&>();
      out.push_back('{');
      bool first = true;
      auto member = [&](const Json::object_t::value_type& m) {
        if (!first) out.push_back(',');
        first = false;
        AppendWireString(out, m.first);
        out.push_back(':');
        appendWireTree(out, m.second, sorted);
      };
      if (sorted) {
        std::vector<const Json::object_t::value_type*> order;
        order.reserve(members.size());
        for (const auto& m : members) order.push_back(&m);
        std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const auto* m : order) member(*m);
      } else {
        for (const auto& m : members) member(m);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out.push_back(',');
        first = false;
        appendWireTree(out, e, sorted);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      AppendWireString(out, j.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out.append(j.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      internal::AppendWireInteger(out, j.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      internal::AppendWireUnsigned(out, j.get<uint64_t>());
      return;
    case Json::value_t::null:
      out.append("null");
      return;
    default:
      break;
  }
  // Floating point numbers, binary values and the discarded value are
  // written as the library writes them.
  out.append(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// copyRunEnd is where the run of bytes from `at` that are copied as they
// are ends: the first byte to escape or to read as a sequence, or n.
size_t copyRunEnd(const unsigned char* p, size_t at, size_t n) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: the signed compare below 0x20 takes the
  // control characters and every byte from 0x80 on at once.
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  for (; at + 16 <= n; at += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    __m128i hit = _mm_or_si128(
        _mm_cmplt_epi8(v, space),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)), _mm_cmpeq_epi8(v, amp))));
    if (int mask = _mm_movemask_epi8(hit); mask != 0)
      return at + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
#endif
  while (at < n && kByteClass[p[at]] == kCopy) ++at;
  return at;
}

}  // namespace

namespace {

// wireChars is the one walk of a text's wire form: sink.append(bytes) takes
// each run copied as it is and each escape; sink.escaped(c) each escaped
// ASCII byte; sink.broken is set when the text is not valid UTF-8.
template <class Sink>
void wireChars(Sink& sink, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    size_t run = copyRunEnd(p, i, n);
    sink.append(std::string_view(text.data() + i, run - i));
    i = run;
    if (i == n) break;
    if (kByteClass[p[i]] == kEscape) {
      sink.escaped(p[i]);
      ++i;
      continue;
    }
    auto [len, ok] = sequenceAt(p + i, n - i);
    if (!ok) {
      sink.broken = true;
      sink.append(kReplacement);
    } else if (len == 3 && p[i] == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      sink.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      sink.append(std::string_view(text.data() + i, len));
    }
    i += len;
  }
}

struct AppendSink {
  std::string& out;
  bool broken = false;
  void append(std::string_view bytes) { out.append(bytes); }
  void escaped(unsigned char c) { appendEscapedAscii(out, c); }
};

struct CountSink {
  size_t bytes = 0;
  bool broken = false;
  void append(std::string_view b) { bytes += b.size(); }
  void escaped(unsigned char c) {
    // \b \t \n \f \r \" \\ take two bytes, every other escape six.
    bytes += (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '"' || c == '\\') ? 2 : 6;
  }
};

}  // namespace

void AppendWireChars(std::string& out, std::string_view text) {
  AppendSink sink{out};
  wireChars(sink, text);
}

size_t WireCharsSize(std::string_view text) {
  CountSink sink;
  wireChars(sink, text);
  return sink.bytes;
}

void WireTextWriter::Add(std::string_view piece) {
  // A cut before a byte that continues no character (ASCII or the lead of
  // a sequence) splits none: each side cleans and escapes as in the whole.
  auto continues = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  size_t first = 0;
  while (first < piece.size() && continues(piece[first])) ++first;
  if (first == piece.size()) {
    carry_.append(piece);  // nothing to cut before yet
    return;
  }
  size_t last = piece.size() - 1;
  while (continues(piece[last])) --last;
  if (!carry_.empty() || first > 0) {
    carry_.append(piece.substr(0, first));
    part(carry_);
    carry_.clear();
  }
  if (last > first) part(piece.substr(first, last - first));
  carry_.assign(piece.substr(last));
}

void WireTextWriter::End() {
  if (!carry_.empty()) part(carry_);
  carry_.clear();
}

// A part is written as it is, in the walk that also tells whether it is
// valid UTF-8; one that is not, which is rare, is written again cleaned.
void WireTextWriter::part(std::string_view text) {
  if (out_ == nullptr) {
    CountSink sink;
    wireChars(sink, text);
    if (sink.broken) {
      sink = CountSink{};
      wireChars(sink, ToValidUTF8(text));
    }
    bytes_ += sink.bytes;
    return;
  }
  const size_t before = out_->size();
  AppendSink sink{*out_};
  wireChars(sink, text);
  if (sink.broken) {
    out_->resize(before);
    AppendWireChars(*out_, ToValidUTF8(text));
  }
  bytes_ += out_->size() - before;
}

void AppendWireString(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendWireChars(out, text);
  out.push_back('"');
}

std::string ToWire(const Json& j) {
  std::string out;
  appendWireTree(out, j, false);
  return out;
}

std::string ToWireSorted(const Json& j) {
  std::string out;
  appendWireTree(out, j, true);
  return out;
}

namespace internal {

void AppendWireInteger(std::string& out, int64_t n) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
}

void AppendWireUnsigned(std::string& out, uint64_t n) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
}

void AppendWireDouble(std::string& out, double d) { out.append(Json(d).dump()); }

}  // namespace internal

// Members move out of an open value whenever the stack of open values
// grows: were they not nothrow-movable, each growth would copy every
// partial value built so far.
static_assert(std::is_nothrow_move_constructible_v<Json>);
static_assert(std::is_nothrow_move_constructible_v<std::pair<std::string, Json>>);

bool DomBuilder::open(bool object) {
  static_assert(std::is_nothrow_move_constructible_v<Open>);
  if (open_.size() >= kMaxDepth) {
    errored_ = tooDeep_ = true;
    message_ = ErrTooDeep.Text();
    return false;
  }
  open_.emplace_back().object = object;
  return true;
}

bool DomBuilder::key(Json::string_t& k) {
  open_.back().key = std::move(k);
  return true;
}

bool DomBuilder::close() {
  Open done = std::move(open_.back());
  open_.pop_back();
  Json v;
  if (done.object) {
    v = Json::object();
    // Room for every member first: filled without growing, no member is
    // copied.
    auto& members = static_cast<Json::object_t::Container&>(v.get_ref<Json::object_t&>());
    members.reserve(done.members.size());
    for (auto& [k, e] : done.members) members.emplace_back(std::move(k), std::move(e));
  } else {
    v = Json::array();
    v.get_ref<Json::array_t&>() = std::move(done.items);
  }
  return put(std::move(v));
}

bool DomBuilder::put(Json v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return true;
  }
  Open& into = open_.back();
  if (!into.object) {
    into.items.push_back(std::move(v));
    return true;
  }
  auto [at, fresh] = into.index.try_emplace(into.key, into.members.size());
  if (!fresh) {
    into.members[at->second].second = std::move(v);
    return true;
  }
  into.members.emplace_back(std::move(into.key), std::move(v));
  return true;
}

bool DomBuilder::parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
  errored_ = true;
  position_ = position;
  message_ = e.what();
  return false;
}

Result<Json> ParseFirst(std::string_view text) {
  // A request body is read in place; only one to clean is copied.
  std::string cleaned;
  if (!IsValidUTF8(text)) cleaned = ToValidUTF8(text);
  const std::string_view clean = cleaned.empty() ? text : std::string_view(cleaned);
  size_t start = 0;
  while (start < clean.size() &&
         (clean[start] == ' ' || clean[start] == '\t' || clean[start] == '\n' || clean[start] == '\r'))
    start++;
  if (start == clean.size()) return Fail(Wrap(ErrUnexpectedEnd, "EOF"));
  Json result;
  DomBuilder sax(result);
  bool ok = false;
  try {
    // strict=false: stop after the first complete value.
    ok = Json::sax_parse(clean.begin() + static_cast<std::ptrdiff_t>(start), clean.end(), &sax,
                         Json::input_format_t::json, false);
  } catch (const std::exception& e) {
    return Failf("invalid JSON: {}", e.what());
  }
  if (ok && !sax.is_errored()) return result;
  if (sax.too_deep()) return Fail(Wrap(ErrTooDeep, "invalid JSON"));
  // The reader counts the end of the text as one more character taken.
  if (sax.error_position() > clean.size() - start) return Fail(Wrap(ErrUnexpectedEnd, "invalid JSON"));
  return Fail(Error("invalid JSON"));
}

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view text, size_t at) {
  while (at < text.size() && isJsonSpace(text[at])) at++;
  return at;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// readHex4 is the four hex digits at text[at], or -1.
int32_t readHex4(std::string_view text, size_t at) {
  if (text.size() - at < 4) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; k++) {
    int d = hexDigit(text[at + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// readString unescapes the JSON string whose opening quote is text[at] into
// *out and returns the index past its closing quote,
// or npos for a string the reader refuses (a raw control character, a bad
// escape, a lone surrogate) or that the text ends inside. The closing quote
// is found first, so that out is reserved once.
size_t readString(std::string_view text, size_t at, std::string* out) {
  const size_t begin = at + 1;
  size_t close = begin;
  for (;;) {
    close = text.find('"', close);
    if (close == std::string_view::npos) return std::string_view::npos;
    size_t slashes = 0;
    while (close - slashes > begin && text[close - slashes - 1] == '\\') slashes++;
    if (slashes % 2 == 0) break;
    close++;
  }
  out->clear();
  out->reserve(close - begin);
  size_t i = begin;
  while (i < close) {
    size_t run = text.find('\\', i);
    if (run == std::string_view::npos || run > close) run = close;
    for (size_t k = i; k < run; k++)
      if (static_cast<unsigned char>(text[k]) < 0x20) return std::string_view::npos;
    out->append(text.substr(i, run - i));
    if (run == close) break;
    // An escape: its letter is before close, which an escaped quote is not.
    char e = text[run + 1];
    i = run + 2;
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        int32_t hi = readHex4(text.substr(0, close), i);
        if (hi < 0) return std::string_view::npos;
        i += 4;
        uint32_t cp = static_cast<uint32_t>(hi);
        if (hi >= 0xDC00 && hi <= 0xDFFF) return std::string_view::npos;
        if (hi >= 0xD800 && hi <= 0xDBFF) {
          if (close - i < 6 || text[i] != '\\' || text[i + 1] != 'u') return std::string_view::npos;
          int32_t lo = readHex4(text.substr(0, close), i + 2);
          if (lo < 0xDC00 || lo > 0xDFFF) return std::string_view::npos;
          i += 6;
          cp = 0x10000 + ((static_cast<uint32_t>(hi) - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
        }
        AppendRune(*out, static_cast<char32_t>(cp));
        continue;
      }
      default:
        return std::string_view::npos;
    }
    out->push_back(plain);
  }
  return close + 1;
}

}  // namespace

namespace internal {

bool ReadStringMembers(std::string_view text, const std::function<std::string*(std::string_view key)>& field) {
  if (!IsValidUTF8(text)) return false;
  size_t at = skipSpace(text, 0);
  if (at == text.size() || text[at] != '{') return false;
  at = skipSpace(text, at + 1);
  if (at < text.size() && text[at] == '}') return true;
  std::string key;
  for (;;) {
    if (at == text.size() || text[at] != '"') return false;
    at = readString(text, at, &key);
    if (at == std::string_view::npos) return false;
    std::string* into = field(key);
    if (into == nullptr) return false;
    at = skipSpace(text, at);
    if (at == text.size() || text[at] != ':') return false;
    at = skipSpace(text, at + 1);
    if (at == text.size() || text[at] != '"') return false;
    at = readString(text, at, into);
    if (at == std::string_view::npos) return false;
    at = skipSpace(text, at);
    if (at == text.size()) return false;
    if (text[at] == '}') return true;
    if (text[at] != ',') return false;
    at = skipSpace(text, at + 1);
  }
}

}  // namespace internal

namespace {

Result<Json> parseWhole(std::string_view text) {
  Json result;
  DomBuilder sax(result);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  if (ok && !sax.is_errored()) return result;
  if (sax.too_deep()) return Fail(ErrTooDeep);
  return Fail(Error(sax.message().empty() ? "invalid JSON" : sax.message()));
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  if (IsValidUTF8(text)) return parseWhole(text);
  return parseWhole(ToValidUTF8(text));
}

Result<Json> ParseStrictUTF8(std::string_view text) { return parseWhole(text); }

namespace internal {

const char* TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

std::string WrongType(const Json& j, std::string_view key, std::string_view want) {
  if (key.empty()) return fmt::format("json: cannot unmarshal {} into Go value of type {}", TypeName(j), want);
  return fmt::format("json: cannot unmarshal {} into Go struct field .{} of type {}", TypeName(j), key, want);
}

}  // namespace internal
}  // namespace core::json
