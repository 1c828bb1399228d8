#include "pkg/auth/origin.h"

#include <cctype>
#include <string>

#include "pkg/core/gotext.h"

namespace auth {
namespace {

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool hostCharOK(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (std::isalnum(u) || u >= 0x80) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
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
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '%':
      return true;
    default:
      return false;
  }
}

// Go's validUserinfo.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

bool IsLoopbackOrigin(const URLParts& u) {
  if (u.userinfo) return false;
  if (u.scheme != "http" && u.scheme != "https") return false;
  return u.hostname == "127.0.0.1" || u.hostname == "localhost";
}

std::optional<URLParts> ParseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (auto hash = raw.find('#'); hash != std::string_view::npos) raw = raw.substr(0, hash);
  URLParts out;
  // Scheme: a letter, then letters, digits, "+", "-", "."; up to ":".
  size_t i = 0;
  for (; i < raw.size(); i++) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    break;
  }
  std::string_view rest = raw;
  if (i < raw.size() && raw[i] == ':') {
    if (i == 0) return std::nullopt;  // missing protocol scheme
    out.scheme = core::AsciiLower(raw.substr(0, i));
    rest = raw.substr(i + 1);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (out.scheme.empty() || rest.substr(0, 2) != "//") return out;  // no authority
  std::string_view authority = rest.substr(2);
  if (auto slash = authority.find('/'); slash != std::string_view::npos) authority = authority.substr(0, slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (!validUserinfo(authority.substr(0, at))) return std::nullopt;
    out.userinfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view name;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    name = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
    name = host.substr(0, colon);
  } else {
    name = host;
  }
  for (char c : host) {
    if (!hostCharOK(c)) return std::nullopt;
  }
  out.host = std::string(host);
  out.hostname = std::string(name);
  return out;
}

bool IsOwnHost(std::string_view host) {
  std::string_view name = host;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.substr(colon).find(']') == host.npos) {
    std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    name = host.substr(0, colon);
  }
  for (std::string_view own : {"127.0.0.1", "localhost", "[::1]"}) {
    if (core::EqualFoldAscii(name, own)) return true;
  }
  return false;
}

}  // namespace auth
