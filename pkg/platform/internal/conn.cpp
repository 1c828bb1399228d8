#include "pkg/platform/internal/conn.h"

#include <fcntl.h>
#include <sys/socket.h>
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

#include "pkg/core/gotext.h"
#include "pkg/core/log.h"
#include "pkg/platform/internal/poll_stream.h"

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
// A body its handler left unread is discarded, so that the connection can
// carry the next request, when at most this much of it is still to come.
constexpr uint64_t kMaxDrainBytes = 256u << 10;
constexpr auto kDrainTime = std::chrono::milliseconds(500);
// Each body read asks the parser for at most this much.
constexpr size_t kBodyPiece = 64u << 10;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm g{};
  gmtime_r(&t, &g);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[g.tm_wday], g.tm_mday, kMonths[g.tm_mon],
                     g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
}

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// A value may not break the header: line breaks become spaces, as in Go.
std::string fieldValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of(" \t");
  return out.substr(b, e - b + 1);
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
  ConnWriter(PollStream& stream, int fd, beast::flat_buffer& buffer, const Request& req, bool http11, bool keepAlive,
             const core::Context& shutdown)
      : stream_(stream),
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
    sent_ = header_;  // later changes to Header() no longer count, as in Go
  }

  void Write(std::string_view data) override {
    if (hijacked_) return;
    if (status_ == 0) WriteHeader(200);
    if (!bodyAllowedForStatus(status_) || mode_ == Mode::HeaderOnly) return;
    if (isHead_) {
      headLength_ += data.size();
      if (headSniff_.size() < 512) headSniff_ += data.substr(0, 512 - headSniff_.size());
      return;
    }
    if (mode_ == Mode::Unsent && body_.empty()) {
      if (auto declared = parseLength(sent_.Get("Content-Length"))) {
        mode_ = Mode::Identity;
        declared_ = *declared;
        send({headerBlock(declared_, false, data)});
      }
    }
    switch (mode_) {
      case Mode::Identity: {
        uint64_t room = declared_ - written_;
        if (data.size() > room) data = data.substr(0, room);  // Go refuses bytes past the declared length
        written_ += data.size();
        send({data});
        return;
      }
      case Mode::Chunked:
        body_ += data;
        if (body_.size() >= kChunkSendThreshold) sendChunk();
        return;
      default:
        body_ += data;
        return;
    }
  }

  bool Flush() override {
    if (hijacked_) return false;
    if (status_ == 0) WriteHeader(200);
    switch (mode_) {
      case Mode::Unsent:
        if (isHead_ || !bodyAllowedForStatus(status_)) {
          mode_ = Mode::HeaderOnly;
          std::optional<uint64_t> length;
          if (isHead_) length = parseLength(sent_.Get("Content-Length"));
          send({headerBlock(length, false, headSniff_)});
        } else if (http11_) {
          mode_ = Mode::Chunked;
          std::string head = headerBlock(std::nullopt, true, body_);
          if (body_.empty()) {
            send({head});
          } else {
            std::string size = fmt::format("{:x}\r\n", body_.size());
            send({head, size, body_, "\r\n"});
            body_.clear();
          }
        } else {
          // HTTP/1.0 has no chunks: the body runs until the connection closes.
          mode_ = Mode::UntilClose;
          send({headerBlock(std::nullopt, false, body_), body_});
          body_.clear();
        }
        return true;
      case Mode::Chunked:
        sendChunk();
        return true;
      case Mode::UntilClose:
        send({body_});
        body_.clear();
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
    } else if (!body_.empty()) {
      send({body_});
      body_.clear();
    }
    if (failed_) return core::Failf("http: take stream: the connection failed");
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
            length = parseLength(sent_.Get("Content-Length"));
            if (!length && headLength_ > 0) length = headLength_;
          } else {
            length = body_.size();
          }
        }
        if (isHead_) {
          send({headerBlock(length, false, headSniff_)});
        } else {
          send({headerBlock(length, false, body_), body_});
        }
        break;
      }
      case Mode::Chunked:
        if (body_.empty()) {
          send({"0\r\n\r\n"});
        } else {
          std::string size = fmt::format("{:x}\r\n", body_.size());
          send({size, body_, "\r\n0\r\n\r\n"});
        }
        break;
      case Mode::UntilClose:
        send({body_});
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

  void sendChunk() {
    if (body_.empty()) return;
    std::string size = fmt::format("{:x}\r\n", body_.size());
    send({size, body_, "\r\n"});
    body_.clear();
  }

  void send(std::initializer_list<std::string_view> pieces) {
    if (failed_) return;
    if (!stream_.WriteAll(pieces)) failed_ = true;
  }

  // headerBlock renders the status line and fields for the framing chosen
  // (a Content-Length, chunks, or neither); a missing Content-Type is
  // sniffed from the first body bytes.
  std::string headerBlock(std::optional<uint64_t> contentLength, bool chunked, std::string_view sniff) {
    closing_ = forceClose_ || !keepAlive_ || shutdown_.Done() || hasToken(sent_.Get("Connection"), "close") ||
               (mode_ == Mode::UntilClose);
    std::string_view text = StatusText(status_);
    std::string out = text.empty() ? fmt::format("HTTP/1.{} {:03d} status code {}\r\n", http11_ ? 1 : 0, status_, status_)
                                   : fmt::format("HTTP/1.{} {:03d} {}\r\n", http11_ ? 1 : 0, status_, text);
    bool haveDate = false;
    bool haveType = false;
    for (const auto& [name, value] : sent_.All()) {
      if (!validFieldName(name)) continue;
      if (core::EqualFoldAscii(name, "Content-Length") || core::EqualFoldAscii(name, "Transfer-Encoding")) continue;
      if (core::EqualFoldAscii(name, "Connection") && closing_) continue;
      if (core::EqualFoldAscii(name, "Date")) haveDate = true;
      if (core::EqualFoldAscii(name, "Content-Type")) haveType = true;
      out += name;
      out += ": ";
      out += fieldValue(value);
      out += "\r\n";
    }
    if (!haveType && bodyAllowedForStatus(status_) && !sniff.empty()) {
      out += "Content-Type: " + DetectContentType(sniff) + "\r\n";
    }
    if (!haveDate) out += "Date: " + httpDate() + "\r\n";
    if (contentLength) out += fmt::format("Content-Length: {}\r\n", *contentLength);
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    if (closing_) {
      if (http11_) out += "Connection: close\r\n";
    } else if (!http11_) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
  }

  PollStream& stream_;
  const int fd_;
  beast::flat_buffer& buffer_;
  const bool isHead_;
  const bool http11_;
  const bool keepAlive_;
  const core::Context& shutdown_;

  Headers header_;  // what the handler edits
  Headers sent_;    // the header as of WriteHeader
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

// ConnBody reads one request's body for its handler, through the parser
// that read its header.
class ConnBody final : public BodyReader {
 public:
  ConnBody(PollStream& stream, beast::flat_buffer& buffer, Parser& parser, const ServerOptions& opts, bool sendContinue)
      : stream_(stream), buffer_(buffer), parser_(parser), opts_(opts), continuePending_(sendContinue) {}

  core::Result<void> Read(std::string& body, size_t limit, bool whole) override {
    if (abandoned_) return core::Fail(ErrRequestBodyTooLarge);
    if (failure_) return core::Fail(*failure_);
    limit = std::min(limit, opts_.maxBodyBytes);
    if (body.size() >= limit && !whole) {
      body.resize(limit);
      return {};
    }
    if (whole && body.size() > limit) return tooLarge(body, limit);
    if (whole && parser_.content_length() && *parser_.content_length() > limit) return tooLarge(body, limit);
    size_t take = std::min(pending_.size(), limit - std::min(limit, body.size()));
    body.append(pending_, 0, take);
    pending_.erase(0, take);
    while (body.size() < limit && !parser_.is_done()) {
      TRY(readPiece(body, limit - body.size()));
    }
    if (!whole) return {};
    // The body holds `limit` bytes: it is too large if any more follow.
    while (pending_.empty() && !parser_.is_done()) TRY(readPiece(pending_, kBodyPiece));
    if (!pending_.empty()) return tooLarge(body, limit);
    return {};
  }

  // Ended: every byte of the body has been read.
  bool Ended() const { return parser_.is_done() && pending_.empty(); }

  // Discard reads an unread rest of the body when it is small and its
  // client already sends it; true when the body then ended, so the
  // connection can carry another request.
  bool Discard() {
    if (Ended()) return true;
    if (abandoned_ || failure_ || continuePending_ || !parser_.content_length()) return false;
    if (*parser_.content_length_remaining() > kMaxDrainBytes) return false;
    // A rest the client is really sending comes at once over loopback; one
    // that stalls or trickles must not hold the connection's place.
    deadline_ = Clock::now() + kDrainTime;
    std::string scratch;
    while (!parser_.is_done()) {
      scratch.clear();
      if (!readPiece(scratch, kBodyPiece)) return false;
    }
    pending_.clear();
    return true;
  }

 private:
  core::Result<void> tooLarge(std::string& body, size_t limit) {
    abandoned_ = true;
    if (body.size() > limit) body.resize(limit);
    return core::Fail(ErrRequestBodyTooLarge);
  }

  // readPiece appends up to `room` body bytes to into (what the parser gave
  // beyond them goes to pending_).
  core::Result<void> readPiece(std::string& into, size_t room) {
    if (continuePending_) {
      continuePending_ = false;
      stream_.WriteAll({"HTTP/1.1 100 Continue\r\n\r\n"});
    }
    char piece[kBodyPiece];
    auto& b = parser_.get().body();
    b.data = piece;
    b.size = sizeof piece;
    stream_.SetReadLimits(deadline_, false, opts_.bodyIdleTimeout);
    boost::system::error_code ec;
    parse([&](boost::system::error_code& e) { bhttp::read_some(stream_, buffer_, parser_, e); }, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      failure_ = core::Error(fmt::format("http: reading the request body: {}", ec.message()));
      return core::Fail(*failure_);
    }
    size_t got = sizeof piece - b.size;
    size_t keep = std::min(got, room);
    into.append(piece, keep);
    pending_.append(piece + keep, got - keep);
    return {};
  }

  PollStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const ServerOptions& opts_;
  bool continuePending_;
  bool abandoned_ = false;
  std::optional<core::Error> failure_;
  std::string pending_;  // body bytes read past what a Read asked for
  std::optional<Clock::time_point> deadline_;  // of the whole read, when set
};

// lingerClose half-closes and reads what the client still sends for a
// moment, so that it sees the answer rather than a reset.
void lingerClose(int fd, int stopFd) {
  ::shutdown(fd, SHUT_WR);
  PollStream s(fd, stopFd);
  s.SetReadLimits(Clock::now() + kLingerTime, true);
  char scratch[16 << 10];
  for (;;) {
    boost::system::error_code ec;
    s.read_some(boost::asio::buffer(scratch), ec);
    if (ec) return;
  }
}

// Go's form of an answer to a request that could not be read.
void sendRawError(PollStream& s, int status, std::string_view detail) {
  std::string line = fmt::format("{} {}", status, StatusText(status));
  if (!detail.empty()) line = fmt::format("{}: {}", line, detail);
  s.WriteAll({"HTTP/1.1 ", line, "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n", line});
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

}  // namespace

namespace {

void serveConn(const ConnEnv& env, int fd, const std::string& remoteAddr, Clock::time_point accepted) {
  PollStream stream(fd, env.stopFd);
  beast::flat_buffer buffer(kMaxBufferedBytes);
  // One registration for the connection's life, undone before the server
  // closes fd, whichever way serving it ends.
  struct Registration {
    ClientWatcher& watcher;
    int fd;
    uint64_t id;
    ~Registration() { watcher.Unregister(fd, id); }
  } watched{*env.watcher, fd, env.watcher->Register(fd)};
  Clock::time_point headerDeadline = accepted + env.opts->readHeaderTimeout;

  for (;;) {
    Parser parser;
    parser.header_limit(kMaxHeaderBytes);
    // Limits are the handler's, applied as it reads (ConnBody).
    parser.body_limit(boost::none);

    boost::system::error_code ec;
    stream.SetReadLimits(headerDeadline, true);
    parse([&](boost::system::error_code& e) { bhttp::read_header(stream, buffer, parser, e); }, ec);
    bool sendContinue = false;
    if (!ec) {
      const auto& h = parser.get();
      // Only chunks can be undone here; any other coding leaves the body's
      // end unknown, and its bytes would be read as the next request.
      if (h.version() >= 11 && h.count(bhttp::field::transfer_encoding) > 0 && !onlyChunked(h)) {
        stream.WriteAll({"HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
                         "Connection: close\r\n\r\nUnsupported transfer encoding"});
        lingerClose(fd, env.stopFd);
        return;
      }
      auto expect = h[bhttp::field::expect];
      if (!expect.empty() && !core::EqualFoldAscii(expect, "100-continue")) {
        sendRawError(stream, 417, "");
        return;
      }
      // The client holds the body back until told to send it, which the
      // first read of it does.
      sendContinue = !expect.empty() && h.version() >= 11 && !parser.is_done();
    }
    if (ec) {
      switch (classify(ec)) {
        case ReadFailure::HeaderTooLarge:
          sendRawError(stream, 431, "");
          lingerClose(fd, env.stopFd);
          return;
        case ReadFailure::LineTooLong:
          sendRawError(stream, 400, "");
          lingerClose(fd, env.stopFd);
          return;
        case ReadFailure::BadRequest:
          sendRawError(stream, 400, "");
          return;
        case ReadFailure::Silent:
          return;
      }
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    Target target = splitTarget(req.target);
    if (!target.ok) {
      sendRawError(stream, 400, "");
      return;
    }
    req.rawPath = std::move(target.rawPath);
    req.rawQuery = std::move(target.rawQuery);
    size_t hosts = 0;
    for (const auto& f : msg) {
      if (core::EqualFoldAscii(f.name_string(), "Host")) hosts++;
      req.header.Add(f.name_string(), std::string(f.value()));
    }
    if (msg.version() >= 11 && hosts == 0) {
      sendRawError(stream, 400, "missing required Host header");
      return;
    }
    if (hosts > 1) {
      sendRawError(stream, 400, "too many Host headers");
      return;
    }
    req.host = target.host.empty() ? req.header.Get("Host") : target.host;
    auto path = PathUnescape(req.rawPath);
    if (!path) {
      sendRawError(stream, 400, "");
      return;
    }
    req.path = *std::move(path);
    req.remoteAddr = remoteAddr;
    const bool http11 = msg.version() >= 11;
    const bool keepAlive = msg.keep_alive();
    ConnBody body(stream, buffer, parser, *env.opts, sendContinue);
    req.bodyReader = &body;

    auto [ctx, cancel] = core::WithCancel(env.base);
    req.ctx = ctx;
    req.shutdown = env.shutdown;
    ConnWriter w(stream, fd, buffer, req, http11, keepAlive, env.shutdown);
    if (req.rawPath == "*" && req.method == "OPTIONS") {
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(200);
    } else {
      env.watcher->Watch(watched.id, cancel);
      bool threw = true;
      try {
        (*env.handler)(w, req);
        threw = false;
      } catch (const std::exception& e) {
        // A handler must not throw; like Go's recovered panic, only this
        // connection is lost, without an answer.
        core::Logf("http: panic serving {}: {}", remoteAddr, e.what());
      } catch (...) {
        core::Logf("http: panic serving {}: unknown exception", remoteAddr);
      }
      env.watcher->Unwatch(watched.id);
      if (threw) {
        cancel();
        return;
      }
    }
    // What the handler left of the body must go before the next request can
    // be read; when that is too much, the connection ends with this answer.
    if (w.Hijacked()) {
      cancel();
      return;
    }
    const bool bodyDone = body.Discard();
    if (!bodyDone) w.CloseAfter();
    bool again = w.Finish();
    cancel();
    if (!bodyDone) {
      // The client may still be sending: let it see the answer, not a reset.
      lingerClose(fd, env.stopFd);
      return;
    }
    if (!again) return;
    headerDeadline = Clock::now() + env.opts->readHeaderTimeout;
  }
}

}  // namespace

void ServeConn(const ConnEnv& env, int fd, const std::string& remoteAddr, Clock::time_point accepted) {
  // Whatever escapes the serving of one connection ends that connection
  // only: the server, its other connections and their state live on.
  try {
    serveConn(env, fd, remoteAddr, accepted);
  } catch (const std::exception& e) {
    core::Logf("http: connection from {} ended: {}", remoteAddr, e.what());
  } catch (...) {
    core::Logf("http: connection from {} ended: unknown exception", remoteAddr);
  }
}

}  // namespace platform::http::internal
