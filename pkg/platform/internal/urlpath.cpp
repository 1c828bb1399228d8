#include "pkg/platform/internal/urlpath.h"

#include "pkg/core/filepath.h"

namespace platform::http::internal {

std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p[0] != '/') {
    rooted = "/";
    rooted += p;
    p = rooted;
  }
  std::string np = core::filepath::Clean(p);
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

namespace {
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The bytes a URL path may carry as they are: RFC 3986 pchar, "/", and the
// brackets browsers leave alone.
bool pathByteOK(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}
}  // namespace

std::string EscapePathBytes(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); i++) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (pathByteOK(c) || (c == '%' && i + 2 < p.size() && isHex(p[i + 1]) && isHex(p[i + 2]))) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace platform::http::internal
