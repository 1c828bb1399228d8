#include "pkg/core/json.h"

#include <fmt/format.h>

namespace core::json {

std::string ToWire(const Json& j) {
  std::string raw = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + raw.size() / 16);
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

Result<Json> ParseFirst(std::string_view text) {
  std::string clean = ToValidUTF8(text);
  size_t start = 0;
  while (start < clean.size() && (clean[start] == ' ' || clean[start] == '\t' || clean[start] == '\n' || clean[start] == '\r')) start++;
  if (start == clean.size()) return Fail(Error("EOF"));
  Json result;
  nlohmann::detail::json_sax_dom_parser<Json> sax(result, false);
  bool ok = false;
  try {
    // strict=false: stop after the first complete value.
    ok = Json::sax_parse(clean.begin() + static_cast<std::ptrdiff_t>(start), clean.end(), &sax,
                         Json::input_format_t::json, false);
  } catch (const std::exception& e) {
    return Failf("invalid JSON: {}", e.what());
  }
  if (!ok || sax.is_errored()) return Fail(Error("invalid JSON"));
  return result;
}

namespace internal {

const char* TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

std::string WrongType(const Json& j, std::string_view key, std::string_view want) {
  if (key.empty()) return fmt::format("json: cannot unmarshal {} into Go value of type {}", TypeName(j), want);
  return fmt::format("json: cannot unmarshal {} into Go struct field .{} of type {}", TypeName(j), key, want);
}

}  // namespace internal
}  // namespace core::json
