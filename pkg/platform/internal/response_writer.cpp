#include "pkg/platform/internal/response_writer.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "pkg/core/gotext.h"
#include "pkg/core/log.h"

namespace platform::http::internal {

namespace {

// In chunked mode a handler writing much between flushes still sends in
// pieces of about this size.
constexpr size_t kChunkSendThreshold = 64u << 10;

// appendHttpDate appends the Date field's value for now. It changes once
// a second, so each thread keeps the text it made last.
void appendHttpDate(std::string& out) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t madeFor = -1;
  thread_local std::string made;
  std::time_t t = std::time(nullptr);
  if (t != madeFor) {
    std::tm g{};
    gmtime_r(&t, &g);
    made = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[g.tm_wday], g.tm_mday, kMonths[g.tm_mon],
                       g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
    madeFor = t;
  }
  out += made;
}

void appendNumber(std::string& out, uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// kTokenChars marks the bytes an HTTP token (a field's name) is made of.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; c++) t[c] = true;
  for (int c = 'A'; c <= 'Z'; c++) t[c] = true;
  for (int c = '0'; c <= '9'; c++) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!kTokenChars[c]) return false;
  }
  return true;
}

// appendFieldValue appends v trimmed; a value may not break the header:
// line breaks become spaces, as in Go.
void appendFieldValue(std::string& out, std::string_view v) {
  size_t b = v.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return;
  size_t e = v.find_last_not_of(" \t\r\n");
  v = v.substr(b, e - b + 1);
  const size_t at = out.size();
  out.append(v);
  // Values hardly ever hold a line break: two memchr find out at once.
  if (v.find('\r') == std::string_view::npos && v.find('\n') == std::string_view::npos) return;
  for (size_t i = at; i < out.size(); i++) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

bool hasToken(std::string_view list, std::string_view token) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view part =
        list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (core::EqualFoldAscii(core::TrimSpace(part), token)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

std::optional<uint64_t> parseLength(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

void ConnWriter::WriteHeader(int status) {
  if (status_ != 0 || hijacked_) return;
  if (status < 100 || status > 999) {
    core::Logf("http: invalid WriteHeader code {}", status);
    return;
  }
  status_ = status;
  freeze();
}

bool ConnWriter::Flush() {
  if (hijacked_) return false;
  if (status_ == 0) WriteHeader(200);
  switch (mode_) {
    case Mode::Unsent:
      if (isHead_ || !bodyAllowedForStatus(status_)) {
        mode_ = Mode::HeaderOnly;
        std::optional<uint64_t> length;
        if (isHead_) length = declaredLength_;
        sendOwned(headerBlock(length, false, headSniff_));
      } else if (http11_) {
        mode_ = Mode::Chunked;
        std::vector<OutPiece> pieces;
        pieces.push_back(OutPiece::Owned(headerBlock(std::nullopt, true, body_)));
        appendChunk(pieces);
        send(std::move(pieces));
      } else {
        // HTTP/1.0 has no chunks: the body runs until the connection closes.
        mode_ = Mode::UntilClose;
        std::vector<OutPiece> pieces;
        pieces.push_back(OutPiece::Owned(headerBlock(std::nullopt, false, body_)));
        pieces.push_back(OutPiece::Owned(std::exchange(body_, {})));
        send(std::move(pieces));
      }
      return true;
    case Mode::Chunked:
      sendChunk();
      return true;
    case Mode::UntilClose:
      sendBody();
      return true;
    default:
      return true;
  }
}

std::shared_ptr<DeferredAnswer> ConnWriter::Defer() {
  if (hijacked_ || deferred_ || mode_ != Mode::Unsent) return nullptr;
  deferred_ = true;
  return conn_.Park();
}

core::Result<HijackedConn> ConnWriter::Hijack() {
  if (hijacked_) return core::Failf("http: connection has been hijacked");
  if (mode_ != Mode::Unsent) return core::Failf("http: Hijack after the response header was sent");
  HijackedConn c;
  c.fd.reset(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  if (!c.fd) return core::Failf("http: hijack: {}", std::strerror(errno));
  hijacked_ = true;
  c.buffered = reader_.TakeBuffered();
  c.place = conn_.KeepPlace();
  return c;
}

bool ConnWriter::Stream(std::shared_ptr<StreamFeed> feed) {
  if (hijacked_ || !feed) return false;
  if (mode_ != Mode::Chunked && mode_ != Mode::UntilClose) return false;
  const bool chunked = mode_ == Mode::Chunked;
  if (chunked) {
    sendChunk();
  } else {
    sendBody();
  }
  if (failed_ || !conn_.BeginStream(std::move(feed), chunked)) return false;
  // Whatever the client sent after the request stays unanswered: the
  // connection ends with this response.
  hijacked_ = true;
  streaming_ = true;
  return true;
}

bool ConnWriter::Finish() {
  if (hijacked_) return false;
  if (status_ == 0) WriteHeader(200);
  switch (mode_) {
    case Mode::Unsent: {
      std::optional<uint64_t> length;
      if (bodyAllowedForStatus(status_)) {
        if (isHead_) {
          length = declaredLength_;
          if (!length && headLength_ > 0) length = headLength_;
        } else {
          length = body_.size();
        }
      }
      std::vector<OutPiece> pieces;
      if (isHead_) {
        pieces.push_back(OutPiece::Owned(headerBlock(length, false, headSniff_)));
      } else {
        pieces.push_back(OutPiece::Owned(headerBlock(length, false, body_)));
        if (!body_.empty()) pieces.push_back(OutPiece::Owned(std::exchange(body_, {})));
      }
      send(std::move(pieces));
      break;
    }
    case Mode::Chunked: {
      std::vector<OutPiece> pieces;
      appendChunk(pieces);
      pieces.push_back(OutPiece::Lasting("0\r\n\r\n"));
      send(std::move(pieces));
      break;
    }
    case Mode::UntilClose:
      sendBody();
      return false;
    case Mode::Identity:
      if (written_ < declared_) return false;  // the client waits for bytes that never come
      break;
    case Mode::HeaderOnly:
      break;
  }
  return !closing_ && !forceClose_ && !failed_;
}

void ConnWriter::write(OutPiece p) {
  if (hijacked_) return;
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowedForStatus(status_) || mode_ == Mode::HeaderOnly) return;
  std::string_view data = p.Bytes();
  if (isHead_) {
    headLength_ += data.size();
    if (headSniff_.size() < 512) headSniff_ += data.substr(0, 512 - headSniff_.size());
    return;
  }
  std::vector<OutPiece> pieces;
  if (mode_ == Mode::Unsent && body_.empty()) {
    if (auto declared = declaredLength_) {
      mode_ = Mode::Identity;
      declared_ = *declared;
      pieces.push_back(OutPiece::Owned(headerBlock(declared_, false, data)));
    }
  }
  switch (mode_) {
    case Mode::Identity: {
      uint64_t room = declared_ - written_;
      if (data.size() > room) {  // Go refuses bytes past the declared length
        if (p.kind == OutPiece::Kind::Owned) {
          p.owned.resize(room);
        } else {
          p.view = p.view.substr(0, room);
        }
      }
      written_ += p.Bytes().size();
      if (!p.Bytes().empty()) pieces.push_back(std::move(p));
      send(std::move(pieces));
      return;
    }
    case Mode::Chunked:
      body_ += data;
      if (body_.size() >= kChunkSendThreshold) sendChunk();
      return;
    default:
      if (p.kind == OutPiece::Kind::Owned && body_.empty()) {
        body_ = std::move(p.owned);
      } else {
        body_ += data;
      }
      return;
  }
}

void ConnWriter::appendChunk(std::vector<OutPiece>& pieces) {
  if (body_.empty()) return;
  pieces.push_back(OutPiece::Owned(fmt::format("{:x}\r\n", body_.size())));
  pieces.push_back(OutPiece::Owned(std::exchange(body_, {})));
  pieces.push_back(OutPiece::Lasting("\r\n"));
}

void ConnWriter::sendChunk() {
  std::vector<OutPiece> pieces;
  appendChunk(pieces);
  if (!pieces.empty()) send(std::move(pieces));
}

void ConnWriter::sendBody() {
  if (body_.empty()) return;
  std::vector<OutPiece> pieces;
  pieces.push_back(OutPiece::Owned(std::exchange(body_, {})));
  send(std::move(pieces));
}

void ConnWriter::sendOwned(std::string bytes) {
  std::vector<OutPiece> pieces;
  pieces.push_back(OutPiece::Owned(std::move(bytes)));
  send(std::move(pieces));
}

void ConnWriter::send(std::vector<OutPiece> pieces) {
  if (failed_) return;
  if (!conn_.Send(std::move(pieces))) failed_ = true;
}

void ConnWriter::freeze() {
  bool sawLength = false;
  bool sawConnection = false;
  size_t size = 0;
  for (const auto& [name, value] : header_.All()) size += name.size() + value.size() + 4;
  fields_.reserve(size);
  for (const auto& [name, value] : header_.All()) {
    if (!validFieldName(name)) continue;
    if (core::EqualFoldAscii(name, "Content-Length")) {
      if (!sawLength) declaredLength_ = parseLength(value);
      sawLength = true;
      continue;
    }
    if (core::EqualFoldAscii(name, "Transfer-Encoding")) continue;
    const bool connection = core::EqualFoldAscii(name, "Connection");
    if (connection && !sawConnection) {
      closeAsked_ = hasToken(value, "close");
      sawConnection = true;
    }
    if (core::EqualFoldAscii(name, "Date")) haveDate_ = true;
    if (core::EqualFoldAscii(name, "Content-Type")) haveType_ = true;
    const size_t start = fields_.size();
    fields_ += name;
    fields_ += ": ";
    appendFieldValue(fields_, value);
    fields_ += "\r\n";
    if (connection) connectionFields_.emplace_back(start, fields_.size() - start);
  }
}

std::string ConnWriter::headerBlock(std::optional<uint64_t> contentLength, bool chunked, std::string_view sniff) {
  closing_ = forceClose_ || !keepAlive_ || shutdown_.Done() || closeAsked_ || (mode_ == Mode::UntilClose);
  std::string out;
  out.reserve(fields_.size() + 128);
  out += http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
  appendNumber(out, static_cast<uint64_t>(status_));  // 100 to 999: three digits
  out += ' ';
  std::string_view text = StatusText(status_);
  if (text.empty()) {
    out += "status code ";
    appendNumber(out, static_cast<uint64_t>(status_));
  } else {
    out += text;
  }
  out += "\r\n";
  if (closing_ && !connectionFields_.empty()) {
    size_t at = 0;
    for (auto [start, length] : connectionFields_) {
      out.append(fields_, at, start - at);
      at = start + length;
    }
    out.append(fields_, at);
  } else {
    out += fields_;
  }
  if (!haveType_ && bodyAllowedForStatus(status_) && !sniff.empty()) {
    out += "Content-Type: " + DetectContentType(sniff) + "\r\n";
  }
  if (!haveDate_) {
    out += "Date: ";
    appendHttpDate(out);
    out += "\r\n";
  }
  if (contentLength) {
    out += "Content-Length: ";
    appendNumber(out, *contentLength);
    out += "\r\n";
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (closing_) {
    if (http11_) out += "Connection: close\r\n";
  } else if (!http11_) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace platform::http::internal
