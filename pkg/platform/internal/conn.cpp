#include "pkg/platform/internal/conn.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/optional.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/core/gotext.h"
#include "pkg/core/log.h"
#include "pkg/core/long_wait.h"

namespace platform::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Go's default limit on a request's header, with its slack.
constexpr size_t kMaxHeaderBytes = (1u << 20) + 4096;
// What a connection holds unparsed at most: a whole header plus one read.
// Beast limits the header but not a chunk's size line or the trailer, which
// it keeps buffered until their line ends; past this they are refused.
constexpr size_t kMaxBufferedBytes = kMaxHeaderBytes + (64u << 10);
// In chunked mode a handler writing much between flushes still sends in
// pieces of about this size.
constexpr size_t kChunkSendThreshold = 64u << 10;
// How long a connection closed on an over-long request keeps reading, so
// the client can see the answer before the close resets the connection.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Each body read asks the parser for at most this much.
constexpr size_t kBodyPiece = 64u << 10;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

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

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// appendFieldValue appends v trimmed; a value may not break the header:
// line breaks become spaces, as in Go.
void appendFieldValue(std::string& out, std::string_view v) {
  size_t b = v.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return;
  size_t e = v.find_last_not_of(" \t\r\n");
  for (char c : v.substr(b, e - b + 1)) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

bool hasToken(std::string_view list, std::string_view token) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view part = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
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

// The writer of one response on a connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& conn, int fd, beast::flat_buffer& buffer, const Request& req, bool http11, bool keepAlive,
             const core::Context& shutdown)
      : conn_(conn),
        fd_(fd),
        buffer_(buffer),
        isHead_(req.method == "HEAD"),
        http11_(http11),
        keepAlive_(keepAlive),
        shutdown_(shutdown) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || hijacked_) return;
    if (status < 100 || status > 999) {
      core::Logf("http: invalid WriteHeader code {}", status);
      return;
    }
    status_ = status;
    freeze();
  }

  void Write(std::string_view data) override { write(OutPiece::Copy(data)); }
  void WriteOwned(std::string data) override { write(OutPiece::Owned(std::move(data))); }
  void WriteLasting(std::string_view data) override { write(OutPiece::Lasting(data)); }

  bool Flush() override {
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

  int Status() const override { return status_; }

  core::Result<HijackedConn> Hijack() override {
    if (hijacked_) return core::Failf("http: connection has been hijacked");
    if (mode_ != Mode::Unsent) return core::Failf("http: Hijack after the response header was sent");
    HijackedConn c;
    c.fd.reset(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    if (!c.fd) return core::Failf("http: hijack: {}", std::strerror(errno));
    hijacked_ = true;
    auto data = buffer_.data();
    c.buffered.assign(static_cast<const char*>(data.data()), data.size());
    buffer_.consume(buffer_.size());
    return c;
  }

  core::Result<StreamConn> TakeStream() override {
    if (hijacked_) return core::Failf("http: connection has been hijacked");
    if (mode_ != Mode::Chunked && mode_ != Mode::UntilClose) {
      return core::Failf("http: TakeStream before the streaming response's header was sent");
    }
    StreamConn c;
    c.fd.reset(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    if (!c.fd) return core::Failf("http: take stream: {}", std::strerror(errno));
    c.chunked = mode_ == Mode::Chunked;
    if (c.chunked) {
      sendChunk();
    } else {
      sendBody();
    }
    if (failed_ || !conn_.TakeUnsent(c.unsent)) return core::Failf("http: take stream: the connection failed");
    hijacked_ = true;
    // Whatever the client sent after the request stays unanswered: the
    // connection ends with this response.
    buffer_.consume(buffer_.size());
    return c;
  }

  bool Hijacked() const { return hijacked_; }

  // CloseAfter makes this the connection's last response.
  void CloseAfter() { forceClose_ = true; }

  // Finish completes the response once the handler returned; true when
  // the connection can carry another request.
  bool Finish() {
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

 private:
  enum class Mode { Unsent, Chunked, Identity, UntilClose, HeaderOnly };

  // write is Write for each kind of piece: a piece the connection may keep
  // as it is (owned, or of lasting bytes) is never copied on its way out.
  void write(OutPiece p) {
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

  // appendChunk frames what was written since the last chunk as one.
  void appendChunk(std::vector<OutPiece>& pieces) {
    if (body_.empty()) return;
    pieces.push_back(OutPiece::Owned(fmt::format("{:x}\r\n", body_.size())));
    pieces.push_back(OutPiece::Owned(std::exchange(body_, {})));
    pieces.push_back(OutPiece::Lasting("\r\n"));
  }

  void sendChunk() {
    std::vector<OutPiece> pieces;
    appendChunk(pieces);
    if (!pieces.empty()) send(std::move(pieces));
  }

  void sendBody() {
    if (body_.empty()) return;
    std::vector<OutPiece> pieces;
    pieces.push_back(OutPiece::Owned(std::exchange(body_, {})));
    send(std::move(pieces));
  }

  void sendOwned(std::string bytes) {
    std::vector<OutPiece> pieces;
    pieces.push_back(OutPiece::Owned(std::move(bytes)));
    send(std::move(pieces));
  }

  void send(std::vector<OutPiece> pieces) {
    if (failed_) return;
    if (!conn_.Send(std::move(pieces))) failed_ = true;
  }

  // freeze renders the handler's fields as they are at WriteHeader: later
  // changes to Header() no longer count, as in Go. The framing fields are
  // the server's; a Connection field is kept apart, for an answer that
  // closes the connection drops it.
  void freeze() {
    bool sawLength = false;
    bool sawConnection = false;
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

  // headerBlock renders the status line and fields for the framing chosen
  // (a Content-Length, chunks, or neither); a missing Content-Type is
  // sniffed from the first body bytes.
  std::string headerBlock(std::optional<uint64_t> contentLength, bool chunked, std::string_view sniff) {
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

  Conn& conn_;
  const int fd_;
  beast::flat_buffer& buffer_;
  const bool isHead_;
  const bool http11_;
  const bool keepAlive_;
  const core::Context& shutdown_;

  Headers header_;  // what the handler edits
  // The header as of WriteHeader: its fields rendered, with the places of
  // Connection fields in it, and what the server reads of it.
  std::string fields_;
  std::vector<std::pair<size_t, size_t>> connectionFields_;
  std::optional<uint64_t> declaredLength_;  // its Content-Length
  bool closeAsked_ = false;                 // its Connection names "close"
  bool haveDate_ = false;
  bool haveType_ = false;
  int status_ = 0;
  Mode mode_ = Mode::Unsent;
  std::string body_;  // written but not yet sent
  uint64_t headLength_ = 0;  // what a HEAD handler wrote, counted not kept
  std::string headSniff_;   // and its first bytes
  uint64_t declared_ = 0;
  uint64_t written_ = 0;
  bool hijacked_ = false;
  bool failed_ = false;
  bool closing_ = false;
  bool forceClose_ = false;
};

enum class ReadFailure { Silent, HeaderTooLarge, LineTooLong, BadRequest };

ReadFailure classify(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return ReadFailure::HeaderTooLarge;
  if (ec == bhttp::error::buffer_overflow) return ReadFailure::LineTooLong;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return ReadFailure::Silent;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) return ReadFailure::BadRequest;
  return ReadFailure::Silent;  // time-out, stop, reset: nobody to answer
}

// parse runs one of Beast's reads. Beast keeps header and trailer fields in
// 16-bit lengths and throws std::length_error for a longer name or value;
// that, like the total header limit, is an over-large header.
template <class Read>
void parse(Read&& read, boost::system::error_code& ec) {
  try {
    read(ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
  } catch (const std::exception&) {
    ec = bhttp::error::bad_value;
  }
}

// onlyChunked: the Transfer-Encoding fields name exactly one coding, chunked.
bool onlyChunked(const bhttp::request_parser<bhttp::buffer_body>::value_type& h) {
  size_t codings = 0;
  bool chunked = false;
  for (const auto& f : h) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    std::string_view list = f.value();
    size_t start = 0;
    for (;;) {
      size_t comma = list.find(',', start);
      auto part = core::TrimSpace(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!part.empty()) {
        codings++;
        chunked = core::EqualFoldAscii(part, "chunked");
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return codings == 1 && chunked;
}

// MemoryBody hands a request's body, which the connection read before the
// handler ran, to the handler's reads: no read of it ever waits.
class MemoryBody final : public BodyReader {
 public:
  enum class State {
    kWhole,    // every byte of the body is here
    kCut,      // its first bytes are here, more followed (BodyLimit::Past::kPrefix)
    kRefused,  // none of it was read (BodyLimit::Past::kUnread)
  };

  // failure: how reading the body ended, when it failed; cap: the most a
  // read may take.
  MemoryBody(std::string body, State state, std::optional<core::Error> failure, size_t cap)
      : all_(std::move(body)), total_(all_.size()), state_(state), failure_(std::move(failure)), cap_(cap) {}

  // A body that cannot be read makes its answer the connection's last, said
  // in the answer's header when that has not gone yet: the answer may carry
  // its length and go out before the handler returns.
  void CloseOnFailure(ConnWriter* w) { writer_ = w; }

  core::Result<void> Read(std::string& body, size_t limit, bool whole) override {
    if (abandoned_) return core::Fail(ErrRequestBodyTooLarge);
    if (failure_) {
      if (writer_ != nullptr) writer_->CloseAfter();
      return core::Fail(*failure_);
    }
    if (state_ == State::kRefused) return tooLarge(body, limit);
    limit = std::min(limit, cap_);
    if (body.size() >= limit && !whole) {
      body.resize(limit);
      return {};
    }
    if (whole && body.size() > limit) return tooLarge(body, limit);
    const size_t take = std::min(limit - body.size(), total_ - at_);
    if (body.empty() && at_ == 0 && take == total_) {
      body = std::move(all_);  // the body whole: no second copy
    } else {
      body.append(all_, at_, take);
    }
    at_ += take;
    if (whole && (at_ < total_ || state_ == State::kCut)) return tooLarge(body, limit);
    return {};
  }

  // Ended: the body came whole, so the connection can carry another request.
  bool Ended() const { return state_ == State::kWhole && !failure_; }

 private:
  core::Result<void> tooLarge(std::string& body, size_t limit) {
    abandoned_ = true;
    if (writer_ != nullptr) writer_->CloseAfter();
    if (body.size() > limit) body.resize(limit);
    return core::Fail(ErrRequestBodyTooLarge);
  }

  std::string all_;
  const size_t total_;
  size_t at_ = 0;  // of all_, handed to reads
  const State state_;
  bool abandoned_ = false;
  std::optional<core::Error> failure_;
  const size_t cap_;
  ConnWriter* writer_ = nullptr;
};

// A refusal of a request that could not be read: Go's form of the answer,
// and whether the client may still be sending (then it gets a moment to
// see the answer before the close, rather than a reset).
struct Refusal {
  std::string text;
  bool linger = false;
};

Refusal rawError(int status, std::string_view detail, bool linger) {
  std::string line = fmt::format("{} {}", status, StatusText(status));
  if (!detail.empty()) line = fmt::format("{}: {}", line, detail);
  return {fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", line, line),
          linger};
}

struct Target {
  std::string rawPath;
  std::string rawQuery;
  std::string host;  // from an absolute-form target
  bool ok = true;
};

Target splitTarget(std::string_view t) {
  Target out;
  if (t == "*") {
    out.rawPath = "*";
    return out;
  }
  if (!t.starts_with('/')) {
    size_t scheme = t.find("://");
    std::string s = core::AsciiLower(t.substr(0, scheme == std::string_view::npos ? 0 : scheme));
    if (scheme == std::string_view::npos || (s != "http" && s != "https")) {
      out.ok = false;
      return out;
    }
    t.remove_prefix(scheme + 3);
    size_t end = t.find_first_of("/?");
    out.host = std::string(t.substr(0, end));
    t = end == std::string_view::npos ? std::string_view() : t.substr(end);
  }
  size_t q = t.find('?');
  out.rawPath = std::string(t.substr(0, q));
  if (q != std::string_view::npos) out.rawQuery = std::string(t.substr(q + 1));
  return out;
}

// readHead fills req from a complete header, or says how to refuse it.
std::optional<Refusal> readHead(const Parser& parser, Request& req) {
  const auto& msg = parser.get();
  // Only chunks can be undone here; any other coding leaves the body's
  // end unknown, and its bytes would be read as the next request.
  if (msg.version() >= 11 && msg.count(bhttp::field::transfer_encoding) > 0 && !onlyChunked(msg)) {
    return Refusal{"HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Connection: close\r\n\r\nUnsupported transfer encoding",
                   true};
  }
  auto expect = msg[bhttp::field::expect];
  if (!expect.empty() && !core::EqualFoldAscii(expect, "100-continue")) return rawError(417, "", false);
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  Target target = splitTarget(req.target);
  if (!target.ok) return rawError(400, "", false);
  req.rawPath = std::move(target.rawPath);
  req.rawQuery = std::move(target.rawQuery);
  size_t hosts = 0;
  for (const auto& f : msg) {
    if (core::EqualFoldAscii(f.name_string(), "Host")) hosts++;
    req.header.Add(f.name_string(), std::string(f.value()));
  }
  if (msg.version() >= 11 && hosts == 0) return rawError(400, "missing required Host header", false);
  if (hosts > 1) return rawError(400, "too many Host headers", false);
  req.host = target.host.empty() ? req.header.Get("Host") : target.host;
  auto path = PathUnescape(req.rawPath);
  if (!path) return rawError(400, "", false);
  req.path = *std::move(path);
  return std::nullopt;
}

// SlotLender counts a handler that waits for a person out of the pool's
// bound for as long as it waits.
class SlotLender final : public core::LongWaitHook {
 public:
  SlotLender(WorkerPool& pool, bool trusted) : pool_(pool), trusted_(trusted) {}
  void BeginLongWait() override { pool_.Lend(trusted_); }
  void EndLongWait() override { pool_.Reclaim(trusted_); }

 private:
  WorkerPool& pool_;
  const bool trusted_;
};

// What a read on the I/O thread asks for at most.
constexpr size_t kReadPiece = 16u << 10;
// The most a body's declared length reserves before its bytes come.
constexpr size_t kReserveAtMost = 1u << 20;
// The most body a request not trusted may carry, whatever its BodyLimit
// says: a caller not yet known has no route that takes more (the launch
// exchange takes a few bytes).
constexpr size_t kUntrustedBodyAtMost = 1u << 20;

constexpr std::string_view kBodyTooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: application/json\r\nContent-Length: 35\r\n"
    "Connection: close\r\n\r\n{\"error\":\"request body too large\"}\n";

}  // namespace

Conn::Conn(const ConnEnv& env, boost::asio::io_context& io, core::UniqueFd fd, std::string remoteAddr, uint64_t id)
    : env_(env), remoteAddr_(std::move(remoteAddr)), id_(id), fd_(fd.get()), socket_(io), buffer_(kMaxBufferedBytes) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  boost::system::error_code ec;
  socket_.assign(ss.ss_family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), fd.get(), ec);
  if (ec) {
    core::Logf("http: cannot serve a connection from {}: {}", remoteAddr_, ec.message());
    return;  // fd closes with its holder; Start then closes the connection
  }
  (void)fd.release();
}

Conn::~Conn() {
  boost::system::error_code ec;
  if (socket_.is_open()) socket_.close(ec);
}

void Conn::Start() {
  Effects e;
  {
    std::lock_guard lock(mu_);
    if (!socket_.is_open()) {
      setPhaseLocked(Phase::Closed);
      closed_ = true;
      e.closed = true;
    } else {
      watchId_ = env_.watcher->Register(fd());
      newRequestLocked(Clock::now() + env_.opts->readHeaderTimeout, true);
      if (env_.shutdown.Done()) {
        closeLocked();
      } else {
        readLocked();
      }
      e = std::exchange(effects_, {});
    }
  }
  settle(std::move(e), false);
}

bool Conn::settle(Effects e, bool mayRunHere) {
  if (e.cancel) e.cancel();
  if (e.overBudget && env_.overBudget) env_.overBudget();
  if (e.closed) env_.closed();
  if (!e.dispatch) return false;
  // A trusted request read whole runs where it was read: its handler may
  // still block, and the server then moves the reading elsewhere. One that
  // still has a body to come, or that is not trusted, goes to a worker.
  if (mayRunHere && e.runHere && env_.slots != nullptr && env_.slots->Enter()) return true;
  env_.workers->Submit(e.trusted, [self = shared_from_this()] { self->work(false); });
  return false;
}

void Conn::setPhaseLocked(Phase p) {
  phase_ = p;
  bool evictable = ((p == Phase::Header || p == Phase::Body || p == Phase::Flushing) && !trustedConn_) ||
                   p == Phase::Linger;
  evictable_.store(evictable, std::memory_order_relaxed);
  accountLocked();
}

// accountLocked counts what the connection holds of a request not known to
// be trusted in the server's total. Small buffers count by what they hold,
// so that the operator's own requests are never the largest; grown ones by
// their capacity, which is what they cost.
void Conn::accountLocked() {
  size_t want = 0;
  if ((phase_ == Phase::Header || phase_ == Phase::Body) && !trustedConn_ && !trusted_) {
    auto cost = [](size_t size, size_t capacity) { return capacity > 4 * kReadPiece ? capacity : size; };
    want = cost(buffer_.size(), buffer_.capacity()) + cost(ahead_.size(), ahead_.capacity());
  }
  const size_t had = held_.load(std::memory_order_relaxed);
  if (want == had || env_.untrustedBytes == nullptr) return;
  held_.store(want, std::memory_order_relaxed);
  if (want < had) {
    env_.untrustedBytes->fetch_sub(had - want);
    return;
  }
  size_t total = env_.untrustedBytes->fetch_add(want - had) + (want - had);
  if (total > env_.untrustedBudget) effects_.overBudget = true;
}

void Conn::newRequestLocked(Clock::time_point deadline, bool started) {
  parser_ = std::make_unique<Parser>();
  parser_->header_limit(kMaxHeaderBytes);
  // Limits are the handler's, applied as it reads (ConnBody).
  parser_->body_limit(boost::none);
  req_.reset();
  ahead_.clear();
  ahead_.shrink_to_fit();
  bodyFailure_.reset();
  bodyDeadline_.reset();
  limit_ = {};
  bodyCut_ = false;
  bodyRefused_ = false;
  timedOut_ = false;
  sendContinue_ = false;
  trusted_ = false;
  started_ = started;
  deadline_ = deadline;
  // An idle connection keeps no buffer of a past request's size.
  if (buffer_.size() == 0 && buffer_.capacity() > kReadPiece) buffer_.shrink_to_fit();
  setPhaseLocked(Phase::Header);
}

void Conn::readLocked() {
  size_t room = buffer_.max_size() - buffer_.size();
  auto space = buffer_.prepare(std::min(room, kReadPiece));
  reading_ = true;
  socket_.async_read_some(space, [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
    self->onRead(ec, n);
  });
}

void Conn::onRead(const boost::system::error_code& ec, size_t n) {
  Effects e;
  {
    std::lock_guard lock(mu_);
    onReadLocked(ec, n);
    e = std::exchange(effects_, {});
  }
  if (settle(std::move(e), true)) work(true);
}

void Conn::onReadLocked(const boost::system::error_code& ec, size_t n) {
  reading_ = false;
  if (phase_ == Phase::Closed) return;
  buffer_.commit(n);
  if (phase_ == Phase::Linger) {
    buffer_.clear();
    if (ec) {
      closeLocked();
    } else {
      readLocked();
    }
    return;
  }
  if (phase_ == Phase::Body && (ec || timedOut_)) {
    auto why = timedOut_ ? boost::system::error_code(boost::asio::error::timed_out) : ec;
    if (why == boost::asio::error::eof) why = bhttp::error::partial_message;
    bodyFailure_ = core::Error(fmt::format("http: reading the request body: {}", why.message()));
    dispatchLocked();
    return;
  }
  if (ec) {
    // Gone, reset or cut off before its header was complete: nobody to answer.
    closeLocked();
    return;
  }
  auto now = Clock::now();
  if (phase_ == Phase::Header && !started_ && n > 0) {
    // From its first byte a header has a fixed time in all, however slowly
    // the rest trickles in.
    started_ = true;
    deadline_ = now + env_.opts->readHeaderTimeout;
  }
  if (phase_ == Phase::Body && !bodyDeadline_) deadline_ = now + env_.opts->bodyIdleTimeout;
  advanceLocked();
  accountLocked();
}

void Conn::advanceLocked() {
  if (phase_ == Phase::Header) {
    advanceHeaderLocked();
  } else if (phase_ == Phase::Body) {
    advanceBodyLocked();
  }
}

void Conn::advanceHeaderLocked() {
  for (;;) {
    if (buffer_.size() == 0) {
      readLocked();
      return;
    }
    boost::system::error_code ec;
    size_t used = 0;
    parse([&](boost::system::error_code& e) { used = parser_->put(buffer_.data(), e); }, ec);
    buffer_.consume(used);
    if (ec == bhttp::error::need_more) {
      if (buffer_.size() < buffer_.max_size()) {
        readLocked();
        return;
      }
      ec = bhttp::error::buffer_overflow;
    }
    if (ec) {
      switch (classify(ec)) {
        case ReadFailure::HeaderTooLarge: {
          auto r = rawError(431, "", true);
          refuseLocked(r.text, r.linger);
          return;
        }
        case ReadFailure::LineTooLong: {
          auto r = rawError(400, "", true);
          refuseLocked(r.text, r.linger);
          return;
        }
        case ReadFailure::BadRequest: {
          auto r = rawError(400, "", false);
          refuseLocked(r.text, r.linger);
          return;
        }
        case ReadFailure::Silent:
          closeLocked();
          return;
      }
    }
    if (parser_->is_header_done()) {
      headerDoneLocked();
      return;
    }
  }
}

void Conn::headerDoneLocked() {
  auto now = Clock::now();
  req_ = std::make_unique<Request>();
  if (auto refusal = readHead(*parser_, *req_)) {
    refuseLocked(refusal->text, refusal->linger);
    return;
  }
  req_->remoteAddr = remoteAddr_;
  trusted_ = !env_.opts->trusted || env_.opts->trusted(*req_);
  if (trusted_) trustedConn_ = true;
  limit_ = env_.opts->bodyLimit ? env_.opts->bodyLimit(*req_, trusted_) : BodyLimit{};
  limit_.bytes = std::min(limit_.bytes, trusted_ ? env_.opts->maxBodyBytes
                                                 : std::min(env_.opts->maxBodyBytes, kUntrustedBodyAtMost));
  const auto& h = parser_->get();
  auto expect = h[bhttp::field::expect];
  sendContinue_ = !expect.empty() && h.version() >= 11 && !parser_->is_done();
  if (parser_->is_done()) {
    dispatchLocked();
    return;
  }
  // A body declared longer than the request may send is dealt with at
  // once, unread; any other is read here, whole, before a handler's place
  // is taken: a client that sends slowly holds no thread.
  auto length = parser_->content_length();
  if (length && *length > limit_.bytes && limit_.past != BodyLimit::Past::kPrefix) {
    pastLimitLocked();
    return;
  }
  // A caller not known by its header has a fixed time for its body in all;
  // a trusted one only may not pause for longer than the idle time-out.
  if (!trusted_) bodyDeadline_ = now + env_.opts->untrustedBodyTimeout;
  if (sendContinue_) {
    // The answer is small and the socket's buffer empty: one try suffices.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    [[maybe_unused]] auto sent = ::send(fd(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    sendContinue_ = false;
  }
  // Room for the declared length up to a point: a declaration alone must
  // not claim much memory (nor count much against the untrusted budget).
  if (length) ahead_.reserve(std::min<uint64_t>({*length, kReserveAtMost, limit_.bytes + 1}));
  deadline_ = bodyDeadline_ ? *bodyDeadline_ : now + env_.opts->bodyIdleTimeout;
  parser_->eager(true);
  setPhaseLocked(Phase::Body);
  advanceBodyLocked();
}

void Conn::pastLimitLocked() {
  switch (limit_.past) {
    case BodyLimit::Past::kRefuse:
      refuseLocked(kBodyTooLarge, true);
      return;
    case BodyLimit::Past::kUnread:
      bodyRefused_ = true;
      ahead_.clear();
      ahead_.shrink_to_fit();
      dispatchLocked();
      return;
    case BodyLimit::Past::kPrefix:
      bodyCut_ = true;
      ahead_.resize(limit_.bytes);
      dispatchLocked();
      return;
  }
}

void Conn::advanceBodyLocked() {
  for (;;) {
    if (ahead_.size() > limit_.bytes) {
      pastLimitLocked();
      return;
    }
    if (parser_->is_done()) {
      dispatchLocked();
      return;
    }
    if (buffer_.size() == 0) {
      readLocked();
      return;
    }
    auto& b = parser_->get().body();
    const size_t old = ahead_.size();
    // The parser gives only bytes already in the buffer: room for more
    // would be memory taken, and zeroed, for nothing.
    const size_t room = std::min(kBodyPiece, buffer_.size());
    if (ahead_.capacity() < old + room) ahead_.reserve(std::max(old + room, 2 * ahead_.capacity()));
    ahead_.resize(old + room);
    b.data = ahead_.data() + old;
    b.size = room;
    boost::system::error_code ec;
    size_t used = 0;
    parse([&](boost::system::error_code& e) { used = parser_->put(buffer_.data(), e); }, ec);
    buffer_.consume(used);
    ahead_.resize(old + room - b.size);
    b.data = nullptr;
    b.size = 0;
    if (ec == bhttp::error::need_buffer) continue;
    if (ec == bhttp::error::need_more) {
      if (buffer_.size() < buffer_.max_size()) {
        readLocked();
        return;
      }
      ec = bhttp::error::buffer_overflow;
    }
    if (ec) {
      bodyFailure_ = core::Error(fmt::format("http: reading the request body: {}", ec.message()));
      dispatchLocked();
      return;
    }
    if (used == 0) {
      readLocked();
      return;
    }
  }
}

void Conn::dispatchLocked() {
  setPhaseLocked(Phase::Working);
  effects_.dispatch = true;
  effects_.trusted = trusted_;
  effects_.runHere = trusted_;
}

Conn::After Conn::serve() {
  Request& req = *req_;
  const auto& msg = parser_->get();
  const bool http11 = msg.version() >= 11;
  const bool keepAlive = msg.keep_alive();
  using State = MemoryBody::State;
  MemoryBody body(std::exchange(ahead_, {}), bodyRefused_ ? State::kRefused : bodyCut_ ? State::kCut : State::kWhole,
                  std::move(bodyFailure_), limit_.bytes);
  req.bodyReader = &body;

  auto [ctx, cancel] = core::WithCancel(env_.base);
  req.ctx = ctx;
  req.shutdown = env_.shutdown;
  {
    std::lock_guard lock(mu_);
    cancel_ = cancel;
  }
  struct Done {
    Conn& c;
    core::CancelFunc& cancel;
    ~Done() {
      {
        std::lock_guard lock(c.mu_);
        c.cancel_ = nullptr;
      }
      cancel();
    }
  } done{*this, cancel};

  ConnWriter w(*this, fd(), buffer_, req, http11, keepAlive, env_.shutdown);
  body.CloseOnFailure(&w);
  if (req.rawPath == "*" && req.method == "OPTIONS") {
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(200);
  } else {
    env_.watcher->Watch(watchId_, cancel);
    SlotLender lender(*env_.workers, trusted_);
    core::LongWaitHook* outer = core::SetLongWaitHook(&lender);
    bool threw = true;
    try {
      (*env_.handler)(w, req);
      threw = false;
    } catch (const std::exception& e) {
      // A handler must not throw; like Go's recovered panic, only this
      // connection is lost, without an answer.
      core::Logf("http: panic serving {}: {}", req.remoteAddr, e.what());
    } catch (...) {
      core::Logf("http: panic serving {}: unknown exception", req.remoteAddr);
    }
    core::SetLongWaitHook(outer);
    env_.watcher->Unwatch(watchId_);
    if (threw) return After::Close;
  }
  if (w.Hijacked()) return After::Close;
  // After a body not read whole the client may still be sending: the
  // connection ends with this answer.
  const bool bodyDone = body.Ended();
  if (!bodyDone) w.CloseAfter();
  bool again = w.Finish();
  // The client may still be sending: let it see the answer, not a reset.
  if (!bodyDone) return After::Linger;
  return again ? After::KeepAlive : After::Close;
}

void Conn::work(bool entered) {
  for (;;) {
    // From dispatch to the lock below only this thread touches the request,
    // its parser and the buffer: the I/O thread leaves a working connection
    // be, but for sending what the handler queued.
    After after = After::Close;
    try {
      after = serve();
    } catch (const std::exception& e) {
      // Whatever escapes the serving of one request ends its connection only.
      core::Logf("http: connection from {} ended: {}", remoteAddr_, e.what());
    } catch (...) {
      core::Logf("http: connection from {} ended: unknown exception", remoteAddr_);
    }
    if (entered) env_.slots->Leave();
    Effects e;
    {
      std::lock_guard lock(mu_);
      if (phase_ == Phase::Closed) return;
      if (writeFailed_) {
        closeLocked();
      } else if (!out_.empty()) {
        // The I/O thread sends the rest as the client reads, then goes on.
        after_ = after;
        setPhaseLocked(Phase::Flushing);
      } else {
        nextLocked(after);
      }
      e = std::exchange(effects_, {});
    }
    // A next request already here is served on this thread, without a
    // hand-over, when it may run here.
    entered = settle(std::move(e), true);
    if (!entered) return;
  }
}

void Conn::nextLocked(After after) {
  switch (after) {
    case After::KeepAlive: {
      if (env_.shutdown.Done()) {
        closeLocked();
        return;
      }
      // Bytes already here are the next request's first: its header's
      // time runs from now; else the connection idles until one comes.
      const bool pipelined = buffer_.size() > 0;
      auto idle = env_.opts->idleTimeout.count() > 0 ? env_.opts->idleTimeout : env_.opts->readHeaderTimeout;
      newRequestLocked(Clock::now() + (pipelined ? env_.opts->readHeaderTimeout : idle), pipelined);
      advanceLocked();
      accountLocked();
      return;
    }
    case After::Linger:
      lingerLocked();
      return;
    case After::Close:
      closeLocked();
      return;
  }
}

namespace {

// Pieces a single sendmsg takes at most.
constexpr size_t kIovAtMost = 64;

// sendPieces writes what it can of the bytes, in order, without waiting;
// the count sent, or -1 with errno set when the socket failed.
template <class Pieces>
ssize_t sendPieces(int fd, const Pieces& pieces, size_t skipFirst) {
  iovec iov[kIovAtMost];
  size_t n = 0;
  size_t skip = skipFirst;
  for (const auto& p : pieces) {
    if (n == kIovAtMost) break;
    std::string_view b = p.Bytes().substr(std::exchange(skip, 0));
    if (b.empty()) continue;
    iov[n].iov_base = const_cast<char*>(b.data());
    iov[n].iov_len = b.size();
    n++;
  }
  if (n == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  for (;;) {
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

}  // namespace

bool Conn::Send(std::vector<OutPiece> pieces) {
  Effects e;
  {
    std::unique_lock lock(mu_);
    drained_.wait(lock, [&] { return writeFailed_ || taken_ || queued_ <= kQueuedAtMost; });
    if (writeFailed_ || taken_ || phase_ == Phase::Closed) return false;
    size_t sent = 0;  // of pieces, when nothing is queued before them
    if (out_.empty()) {
      for (;;) {
        ssize_t n = sendPieces(fd(), pieces, sent);
        if (n < 0) {
          failWriteLocked();
          break;
        }
        if (n == 0) break;
        sent += static_cast<size_t>(n);
        // Drop what went whole; sent then counts into the first piece left.
        size_t i = 0;
        while (i < pieces.size() && sent >= pieces[i].Bytes().size()) sent -= pieces[i++].Bytes().size();
        pieces.erase(pieces.begin(), pieces.begin() + static_cast<ptrdiff_t>(i));
        if (pieces.empty()) break;
      }
    }
    if (!writeFailed_) {
      const bool wasEmpty = out_.empty();
      for (auto& p : pieces) {
        std::string_view b = p.Bytes().substr(std::exchange(sent, 0));
        if (b.empty()) continue;
        if (p.kind == OutPiece::Kind::Owned) {
          // What of it went out is skipped by outAt_, not erased: no move of
          // a large body's bytes.
          if (out_.empty()) outAt_ = p.owned.size() - b.size();
          queued_ += b.size();
          out_.push_back(std::move(p));
          continue;
        }
        queued_ += b.size();
        out_.push_back(p.kind == OutPiece::Kind::Copy ? OutPiece::Owned(std::string(b)) : OutPiece::Lasting(b));
      }
      if (!out_.empty()) {
        if (wasEmpty) lastProgress_ = Clock::now();
        armWriteLocked();
      }
      return true;
    }
    e = std::exchange(effects_, {});
  }
  settle(std::move(e), false);
  return false;
}

bool Conn::TakeUnsent(std::string& out) {
  std::lock_guard lock(mu_);
  if (writeFailed_ || phase_ == Phase::Closed) return false;
  for (size_t i = 0; i < out_.size(); i++) out.append(out_[i].Bytes().substr(i == 0 ? outAt_ : 0));
  out_.clear();
  outAt_ = 0;
  queued_ = 0;
  taken_ = true;
  drained_.notify_all();
  return true;
}

bool Conn::flushLocked() {
  while (!out_.empty()) {
    ssize_t n = sendPieces(fd(), out_, outAt_);
    if (n < 0) return false;
    if (n == 0) return true;
    lastProgress_ = Clock::now();
    size_t sent = static_cast<size_t>(n);
    queued_ -= sent;
    sent += outAt_;
    while (!out_.empty() && sent >= out_.front().Bytes().size()) {
      sent -= out_.front().Bytes().size();
      out_.pop_front();
    }
    outAt_ = sent;
  }
  outAt_ = 0;
  return true;
}

void Conn::armWriteLocked() {
  if (writeArmed_) return;
  writeArmed_ = true;
  socket_.async_wait(boost::asio::ip::tcp::socket::wait_write,
                     [self = shared_from_this()](const boost::system::error_code& ec) { self->onWritable(ec); });
}

void Conn::onWritable(const boost::system::error_code& ec) {
  Effects e;
  {
    std::lock_guard lock(mu_);
    writeArmed_ = false;
    if (phase_ == Phase::Closed || taken_) return;
    if (!writeFailed_ && !out_.empty()) {
      const bool failed = ec && ec != boost::asio::error::operation_aborted;
      if (failed || !flushLocked()) failWriteLocked();
      if (queued_ <= kQueuedAtMost) drained_.notify_all();
    }
    if (writeFailed_) {
      if (phase_ == Phase::Flushing) closeLocked();
    } else if (!out_.empty()) {
      armWriteLocked();
    } else if (phase_ == Phase::Flushing) {
      nextLocked(after_);
    }
    e = std::exchange(effects_, {});
  }
  if (settle(std::move(e), true)) work(true);
}

void Conn::failWriteLocked() {
  writeFailed_ = true;
  out_.clear();
  outAt_ = 0;
  queued_ = 0;
  drained_.notify_all();
  effects_.cancel = cancel_;
}

void Conn::refuseLocked(std::string_view answer, bool linger) {
  // The answer is small and the socket's buffer empty: one try suffices,
  // and the I/O thread never waits for a client.
  [[maybe_unused]] auto sent = ::send(fd(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (linger) {
    lingerLocked();
  } else {
    closeLocked();
  }
}

void Conn::lingerLocked() {
  ::shutdown(fd(), SHUT_WR);
  deadline_ = Clock::now() + kLingerTime;
  buffer_.clear();
  setPhaseLocked(Phase::Linger);
  if (env_.shutdown.Done()) {
    closeLocked();
    return;
  }
  readLocked();
}

void Conn::closeLocked() {
  if (phase_ == Phase::Closed) return;
  const bool working = phase_ == Phase::Working;
  setPhaseLocked(Phase::Closed);
  closed_.store(true, std::memory_order_relaxed);
  out_.clear();
  queued_ = 0;
  drained_.notify_all();
  // Under the lock, before the close: the descriptor's number may be
  // reused by the next connection as soon as it is closed.
  env_.watcher->Unregister(fd(), watchId_);
  boost::system::error_code ec;
  socket_.close(ec);
  // What the connection read goes back now, not when the last holder of
  // the connection lets go of it: a crowd that reconnects as it is closed
  // must not pile up closed connections' buffers. (A read under way ended
  // with the close; one that completes still finds the connection closed
  // and touches no buffer.)
  if (!working) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    ahead_ = std::string();
    parser_.reset();
    req_.reset();
  }
  effects_.closed = true;
}

void Conn::Sweep(Clock::time_point now) {
  Effects e;
  {
    std::lock_guard lock(mu_);
    const bool answering = phase_ == Phase::Working || phase_ == Phase::Flushing;
    if (answering && !out_.empty()) noteDrainLocked(now);
    if (answering && !out_.empty() && now - lastProgress_ >= env_.opts->writeTimeout) {
      // The client stopped reading: the answer ends, and the request's ctx
      // with it. A handler still running keeps the socket until it returns,
      // but nothing more goes over it.
      failWriteLocked();
      if (phase_ == Phase::Flushing) {
        closeLocked();
      } else {
        ::shutdown(fd(), SHUT_RDWR);
      }
    } else if (now >= deadline_) {
      switch (phase_) {
        case Phase::Header:
        case Phase::Linger:
          closeLocked();
          break;
        case Phase::Body:
          if (timedOut_) break;
          timedOut_ = true;
          if (reading_) {
            // The read ends with operation_aborted, and onRead hands the
            // request on with its body failed.
            boost::system::error_code ec;
            socket_.cancel(ec);
          }
          break;
        default:
          break;
      }
    }
    e = std::exchange(effects_, {});
  }
  settle(std::move(e), false);
}

// A client that takes a little at a time may leave the socket unwritable
// for long: Linux reports it writable only once about a third of its send
// buffer (up to a few MiB) is free. Bytes leaving the send queue are what
// the client took all the same, and count as progress.
void Conn::noteDrainLocked(Clock::time_point now) {
  int queued = 0;
  if (::ioctl(fd(), SIOCOUTQ, &queued) != 0) return;
  if (queued < sendQueue_) lastProgress_ = now;
  sendQueue_ = queued;
}

void Conn::Evict() {
  Effects e;
  {
    std::lock_guard lock(mu_);
    if (evictable_.load(std::memory_order_relaxed)) {
      closeLocked();
    } else {
      evictionAsked_ = false;
    }
    e = std::exchange(effects_, {});
  }
  settle(std::move(e), false);
}

void Conn::Shed() {
  Effects e;
  {
    std::lock_guard lock(mu_);
    if (held_.load(std::memory_order_relaxed) > 0) closeLocked();
    e = std::exchange(effects_, {});
  }
  settle(std::move(e), false);
}

void Conn::CloseIdle() {
  Effects e;
  {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::Header || phase_ == Phase::Linger) closeLocked();
    e = std::exchange(effects_, {});
  }
  settle(std::move(e), false);
}

void Conn::Abort() {
  Effects e;
  {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::Closed) return;
    ::shutdown(fd(), SHUT_RDWR);
    failWriteLocked();
    if (phase_ == Phase::Flushing) closeLocked();
    e = std::exchange(effects_, {});
  }
  settle(std::move(e), false);
}

}  // namespace platform::http::internal
