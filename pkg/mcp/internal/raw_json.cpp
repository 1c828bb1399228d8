#include "pkg/mcp/internal/raw_json.h"

#include "pkg/core/gotext.h"

namespace mcp::internal {

namespace {

using core::json::Json;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) i++;
  return i;
}

size_t stringEnd(std::string_view s, size_t i) {
  for (i++; i < s.size() && s[i] != '"'; i++) {
    if (s[i] == '\\') i++;
  }
  return i + 1;
}

// valueEnd is one past the value starting at s[i]; s is known to be valid JSON.
size_t valueEnd(std::string_view s, size_t i) {
  if (s[i] == '"') return stringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = stringEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[') depth++;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      i++;
    }
    return i;
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') i++;
  return i;
}

// checked parses text whole, so that the scan below may trust it. Raw
// members keep their bytes, so the text must be valid UTF-8 as it is.
core::Result<Json> checked(std::string_view text) {
  auto j = core::json::ParseStrictUTF8(text);
  if (!j) return core::Failf("invalid JSON: {}", j.error().Text());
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
