// The parts of the HTTP layer that need no connection: header fields, query
// and path decoding, and the small answer helpers.

#include "pkg/platform/http.h"

#include <array>

#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/core/json.h"

namespace platform::http {

// ---- Headers ----

namespace {
// sameName compares field names without regard to case; most names differ
// in length, which needs no call.
bool sameName(std::string_view a, std::string_view b) { return a.size() == b.size() && core::EqualFoldAscii(a, b); }
}  // namespace

void Headers::Set(std::string_view name, std::string value) {
  bool placed = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!sameName(it->first, name)) {
      ++it;
      continue;
    }
    if (placed) {
      it = fields_.erase(it);
      continue;
    }
    it->second = std::move(value);
    placed = true;
    ++it;
  }
  if (!placed) fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (sameName(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (sameName(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (sameName(f.first, name)) return true;
  }
  return false;
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

// ---- Query and path decoding ----

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// unescape is Go's url.unescape for the path-segment and query-component
// modes; only the latter turns "+" into a space.
core::Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return core::Failf("invalid URL escape {}", core::Quote(bad));
      }
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 3;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
      i++;
    } else {
      out.push_back(c);
      i++;
    }
  }
  return out;
}

}  // namespace

std::pair<Values, std::optional<core::Error>> ParseQuery(std::string_view query) {
  Values m;
  std::optional<core::Error> err;
  while (!query.empty()) {
    std::string_view key = query;
    if (size_t amp = query.find('&'); amp != std::string_view::npos) {
      key = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    } else {
      query = {};
    }
    if (key.find(';') != std::string_view::npos) {
      // As in Go, this one replaces an earlier error.
      err = core::Error("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    if (size_t eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = unescape(key, true);
    if (!k) {
      if (!err) err = k.error();
      continue;
    }
    auto v = unescape(value, true);
    if (!v) {
      if (!err) err = v.error();
      continue;
    }
    m[*std::move(k)].push_back(*std::move(v));
  }
  return {std::move(m), std::move(err)};
}

std::string FirstValue(const Values& v, std::string_view key) {
  auto it = v.find(std::string(key));
  if (it == v.end() || it->second.empty()) return "";
  return it->second.front();
}

core::Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

namespace {

// percentEscape writes every byte that keep refuses as %XX (upper-case
// hex), a space as "+" when spaceAsPlus.
template <class Keep>
std::string percentEscape(std::string_view s, bool spaceAsPlus, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || keep(c)) {
      out += ch;
    } else if (spaceAsPlus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  return percentEscape(s, true, [](unsigned char) { return false; });
}

std::string PathEscape(std::string_view s) {
  return percentEscape(
      s, false, [](unsigned char c) { return c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@'; });
}

std::string EncodeQuery(const Values& v) {
  std::string out;
  for (const auto& [key, values] : v) {  // std::map: ascending byte order
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key);
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

std::string Request::PathValue(std::string_view name) const {
  auto it = pathValues.find(std::string(name));
  return it == pathValues.end() ? "" : it->second;
}

// ---- Answer helpers ----

namespace {
void jsonHeader(ResponseWriter& w, int status, size_t length, Caching caching) {
  w.Header().Set("Content-Type", "application/json");
  if (caching == Caching::kNoStore) w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
}
}  // namespace

void WriteJSONWire(ResponseWriter& w, int status, std::string_view wire, Caching caching) {
  jsonHeader(w, status, wire.size(), caching);
  w.Write(wire);
}

namespace {
// The writer keeps an owned string until the client has taken it all, so
// room left over from building it (up to as much again when it grew by
// doubling) would be held as long as a slow reader takes.
void trimSlack(std::string& wire) {
  if (wire.capacity() - wire.size() > wire.size() / 32 + 64) wire.shrink_to_fit();
}
}  // namespace

void WriteJSONWire(ResponseWriter& w, int status, std::string&& wire, Caching caching) {
  trimSlack(wire);
  jsonHeader(w, status, wire.size(), caching);
  w.WriteOwned(std::move(wire));
}

void WriteJSONWire(ResponseWriter& w, int status, std::vector<std::string>&& pieces, Caching caching) {
  size_t length = 0;
  for (std::string& p : pieces) {
    trimSlack(p);
    length += p.size();
  }
  jsonHeader(w, status, length, caching);
  for (std::string& p : pieces) w.WriteOwned(std::move(p));
  pieces.clear();
}

void WriteJSON(ResponseWriter& w, int status, const core::json::Json& v, Caching caching) {
  std::string wire = core::json::ToWire(v);
  wire.push_back('\n');
  WriteJSONWire(w, status, std::move(wire), caching);
}

void WriteJSONError(ResponseWriter& w, int status, std::string_view text, Caching caching) {
  core::json::Json j = core::json::Json::object();
  j["error"] = std::string(text);
  WriteJSON(w, status, j, caching);
}

// ---- Request bodies ----

core::Result<void> Request::ReadBody(size_t limit) {
  if (bodyReader != nullptr) return bodyReader->Read(body, limit, true);
  if (body.size() <= limit) return {};
  body.resize(limit);
  return core::Fail(ErrRequestBodyTooLarge);
}

core::Result<void> Request::ReadBodyPrefix(size_t limit) {
  if (bodyReader != nullptr) return bodyReader->Read(body, limit, false);
  if (body.size() > limit) body.resize(limit);
  return {};
}

bool ReadBodyOrAnswer(ResponseWriter& w, Request& r, size_t limit) {
  auto read = r.ReadBody(limit);
  if (read) return true;
  if (core::Is(read.error(), ErrRequestBodyTooLarge)) {
    WriteJSONError(w, 413, "request body too large");
  } else {
    WriteJSONError(w, 400, "unreadable request body");
  }
  return false;
}

void WriteTextError(ResponseWriter& w, int status, std::string_view text) {
  Headers& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

std::string hexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view urlIn, int status) {
  std::string url(urlIn);
  bool hasScheme = url.find("://") != std::string::npos;
  if (!hasScheme && !url.starts_with("//")) {
    // A relative target is taken against the request's directory, and the
    // path part is cleaned with its trailing slash kept, as Go does.
    if (url.empty() || url[0] != '/') {
      std::string oldPath = r.rawPath.empty() ? "/" : r.rawPath;
      url = oldPath.substr(0, oldPath.rfind('/') + 1) + url;
    }
    std::string query;
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = url.ends_with('/');
    url = core::filepath::Clean(url);
    if (trailing && !url.ends_with('/')) url += '/';
    url += query;
  }
  Headers& h = w.Header();
  bool hadContentType = h.Has("Content-Type");
  h.Set("Location", hexEscapeNonASCII(url));
  if (!hadContentType && (r.method == "GET" || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!hadContentType && r.method == "GET") {
    w.Write("<a href=\"" + HTMLEscape(url) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// ---- Content sniffing ----

namespace {

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// An HTML signature matches case-insensitively after leading white space
// and must be followed by a space or ">".
bool htmlSig(std::string_view data, std::string_view sig) {
  size_t i = 0;
  while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) i++;
  data.remove_prefix(i);
  if (data.size() < sig.size() + 1) return false;
  for (size_t k = 0; k < sig.size(); k++) {
    char c = data[k];
    if (sig[k] >= 'A' && sig[k] <= 'Z') c = static_cast<char>(c & 0xDF);
    if (c != sig[k]) return false;
  }
  char next = data[sig.size()];
  return next == ' ' || next == '>';
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  static constexpr std::array<std::string_view, 17> kHTML = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (auto sig : kHTML) {
    if (htmlSig(data, sig)) return "text/html; charset=utf-8";
  }
  std::string_view trimmed = data;
  while (!trimmed.empty() && isWS(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Magic {
    std::string_view prefix;
    const char* type;
  };
  static const Magic kMagic[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {std::string_view("\xFE\xFF", 2), "text/plain; charset=utf-16be"},
      {std::string_view("\xFF\xFE", 2), "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07", "application/x-rar-compressed"},
      {std::string_view("\x00"
                        "asm",
                        4),
       "application/wasm"},
  };
  for (const auto& m : kMagic) {
    if (data.starts_with(m.prefix)) return m.type;
  }
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace platform::http
