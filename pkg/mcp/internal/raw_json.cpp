#include "pkg/mcp/internal/raw_json.h"

#include <algorithm>

#include "pkg/core/gotext.h"

namespace mcp::internal {

namespace {

using core::json::Json;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) i++;
  return i;
}

// looseStringEnd is one past the closing quote of the string at s[i], or
// npos when it does not end.
size_t looseStringEnd(std::string_view s, size_t i) {
  for (i++; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
      continue;
    }
    if (s[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// looseValueEnd is one past the value at s[i], found by quotes and
// brackets alone (a count, not a recursion), or npos when it does not end.
size_t looseValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return looseStringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = looseStringEnd(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') depth++;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      i++;
    }
    return std::string_view::npos;
  }
  size_t start = i;
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') i++;
  return i > start ? i : std::string_view::npos;
}

// The same for text known to be valid JSON, whose values always end.
size_t stringEnd(std::string_view s, size_t i) { return std::min(looseStringEnd(s, i), s.size()); }
size_t valueEnd(std::string_view s, size_t i) { return std::min(looseValueEnd(s, i), s.size()); }

// checked parses text whole, so that the scan below may trust it. Raw
// members keep their bytes, so the text must be valid UTF-8 as it is.
core::Result<Json> checked(std::string_view text) {
  auto j = core::json::ParseStrictUTF8(text);
  // The reader's error stays the cause: a value nested too deep is still
  // core::json::ErrTooDeep to the caller.
  if (!j) return core::Fail(core::WithPrefix(j.error(), "invalid JSON"));
  return j;
}

}  // namespace

core::Result<std::vector<RawMember>> ObjectMembers(std::string_view text, std::string_view what) {
  Json j = TRY(checked(text));
  if (!j.is_object()) return core::Failf("json: cannot unmarshal {} into {}", core::json::internal::TypeName(j), what);
  std::vector<RawMember> out;
  size_t i = skipSpace(text, 0) + 1;
  for (;;) {
    i = skipSpace(text, i);
    if (i >= text.size() || text[i] == '}') break;
    size_t keyEnd = stringEnd(text, i);
    std::string key = TRY(DecodeString(text.substr(i, keyEnd - i), ""));
    i = skipSpace(text, keyEnd) + 1;  // past ':'
    i = skipSpace(text, i);
    size_t end = valueEnd(text, i);
    out.push_back({std::move(key), text.substr(i, end - i)});
    i = skipSpace(text, end);
    if (i < text.size() && text[i] == ',') i++;
  }
  return out;
}

bool ScanMembers(std::string_view text, const std::function<bool(const RawMember&)>& visit) {
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return false;
  i = skipSpace(text, i + 1);
  if (i < text.size() && text[i] == '}') return true;
  for (;;) {
    if (i >= text.size() || text[i] != '"') return false;
    size_t keyEnd = looseStringEnd(text, i);
    if (keyEnd == std::string_view::npos) return false;
    auto key = DecodeString(text.substr(i, keyEnd - i), "");
    if (!key) return false;
    i = skipSpace(text, keyEnd);
    if (i >= text.size() || text[i] != ':') return false;
    i = skipSpace(text, i + 1);
    size_t end = looseValueEnd(text, i);
    if (end == std::string_view::npos) return false;
    if (!visit(RawMember{std::move(*key), text.substr(i, end - i)})) return false;
    i = skipSpace(text, end);
    if (i < text.size() && text[i] == '}') return true;
    if (i >= text.size() || text[i] != ',') return false;
    i = skipSpace(text, i + 1);
  }
}

core::Result<std::vector<std::string_view>> ArrayElements(std::string_view text, std::string_view what) {
  Json j = TRY(checked(text));
  if (!j.is_array()) return core::Failf("json: cannot unmarshal {} into {}", core::json::internal::TypeName(j), what);
  std::vector<std::string_view> out;
  size_t i = skipSpace(text, 0) + 1;
  for (;;) {
    i = skipSpace(text, i);
    if (i >= text.size() || text[i] == ']') break;
    size_t end = valueEnd(text, i);
    out.push_back(text.substr(i, end - i));
    i = skipSpace(text, end);
    if (i < text.size() && text[i] == ',') i++;
  }
  return out;
}

int FieldIndex(std::string_view key, std::initializer_list<std::string_view> fields) {
  int i = 0;
  for (auto f : fields) {
    if (f == key) return i;
    i++;
  }
  i = 0;
  for (auto f : fields) {
    if (core::EqualFoldAscii(f, key)) return i;
    i++;
  }
  return -1;
}

bool IsNull(std::string_view raw) { return raw == "null"; }

core::Result<std::string> DecodeString(std::string_view raw, std::string_view key) {
  if (IsNull(raw)) return std::string();
  Json j = TRY(checked(raw));
  if (!j.is_string()) return core::Fail(core::Error(core::json::internal::WrongType(j, key, "string")));
  return j.get<std::string>();
}

}  // namespace mcp::internal
