/*
 * Escapes the finished text instead of the tree: in JSON these characters can occur only inside
 * strings, so replacing them cannot damage the structure.
 */
#include "pkg/core/testing/library_wire.h"

namespace core::testing {

std::string LibraryWire(const core::json::Json& j) {
  std::string raw = j.dump(-1, ' ', false, core::json::Json::error_handler_t::replace);
  std::string out;
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // U+2028 and U+2029 take three bytes; the loop's own step passes the third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace core::testing
