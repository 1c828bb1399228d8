#include "pkg/platform/internal/request_reader.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <boost/beast/http/error.hpp>
#include <boost/optional.hpp>
#include <fmt/format.h>

#include "pkg/core/gotext.h"

namespace platform::http::internal {

namespace bhttp = boost::beast::http;

namespace {

// Go's default limit on a request's header, with its slack.
constexpr size_t kMaxHeaderBytes = (1u << 20) + 4096;
// Each body step asks the parser for at most this much.
constexpr size_t kBodyPiece = 64u << 10;
// The most a body's declared length reserves before its bytes come.
constexpr size_t kReserveAtMost = 1u << 20;
// An idle reader keeps a buffer of at most this size.
constexpr size_t kShrinkAbove = 16u << 10;

enum class ReadFailure { Silent, HeaderTooLarge, LineTooLong, BadRequest };

ReadFailure classify(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return ReadFailure::HeaderTooLarge;
  if (ec == bhttp::error::buffer_overflow) return ReadFailure::LineTooLong;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return ReadFailure::Silent;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) return ReadFailure::BadRequest;
  return ReadFailure::Silent;
}

// parse runs one of Beast's reads; what it throws makes the input unreadable.
template <class Read>
void parse(Read&& read, boost::system::error_code& ec) {
  try {
    read(ec);
  } catch (const std::exception&) {
    ec = bhttp::error::bad_value;
  }
}

// onlyChunked: the Transfer-Encoding fields name exactly one coding, chunked.
bool onlyChunked(const Headers& h) {
  size_t codings = 0;
  bool chunked = false;
  for (const auto& [name, value] : h.All()) {
    if (!core::EqualFoldAscii(name, "Transfer-Encoding")) continue;
    std::string_view list = value;
    size_t start = 0;
    for (;;) {
      size_t comma = list.find(',', start);
      auto part =
          core::TrimSpace(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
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

// What a block of `bytes` takes of the heap, with the allocator's own share.
constexpr size_t blockCost(size_t bytes) { return bytes + 2 * sizeof(void*); }

// What a text keeps in place, without a block of its own.
const size_t kTextInPlace = std::string().capacity();

// What a text of `capacity` holds on the heap.
size_t textCost(size_t capacity) { return capacity > kTextInPlace ? blockCost(capacity + 1) : 0; }

size_t heapCost(const std::string& s) { return textCost(s.capacity()); }

template <class T>
size_t heapCost(const std::vector<T>& v) {
  return v.capacity() > 0 ? blockCost(v.capacity() * sizeof(T)) : 0;
}

// Beast keeps a field's name and value in 16-bit lengths, with room for
// the ": " and line end; the reader refuses what Beast could not hold.
constexpr size_t kMaxFieldPart = 0xFFFF - 2;

}  // namespace

// Parser is Beast's request parser but for the fields: those of the header
// it keeps itself, once each, to be moved into the Request whole; those of
// a trailer, which nothing reads, it counts and drops. Past
// kMaxHeaderFields of either, past kMaxHeaderBytes of a trailer's fields
// (a header's bytes are bounded as they come, ReadHead), or at a name or
// value too long, it stops with header_limit, before the next field costs
// anything.
class RequestReader::Parser final : public bhttp::request_parser<bhttp::buffer_body> {
 public:
  Headers fields;
  size_t fieldTexts = 0;  // what the texts of `fields` hold on the heap

  // Held is what the parser holds of the header read so far: the fields
  // it keeps, and Beast's copy of the request line's target and method.
  size_t Held() const {
    const auto& msg = get();
    size_t line = msg.target().size();
    if (msg.method() == bhttp::verb::unknown) line += msg.method_string().size();
    return fieldTexts + heapCost(fields.All()) + (line > 0 ? blockCost(line + 1) : 0);
  }

 private:
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::system::error_code& ec) override {
    const bool trailer = is_header_done();
    size_t& count = trailer ? trailerFields_ : headFields_;
    if (++count > kMaxHeaderFields || name.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (trailer) {
      // A field's bytes on the wire, but for the spaces around its value.
      trailerBytes_ += name.size() + value.size() + 4;
      if (trailerBytes_ > kMaxHeaderBytes) ec = bhttp::error::header_limit;
      return;
    }
    // The texts are made to measure: each holds what it was made of.
    fieldTexts += textCost(name.size()) + textCost(value.size());
    fields.Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }

  size_t headFields_ = 0;
  size_t trailerFields_ = 0;
  size_t trailerBytes_ = 0;
};

RequestReader::RequestReader() : buffer_(kMaxBufferedBytes) { Next(); }

RequestReader::~RequestReader() = default;

void RequestReader::Next() {
  parser_ = std::make_unique<Parser>();
  parser_->header_limit(kMaxHeaderBytes);
  // The body's limit is the owner's (BeginBody), applied as it comes.
  parser_->body_limit(boost::none);
  head_ = {};
  refusal_ = {};
  std::string().swap(body_);
  headBytes_ = 0;
  headCost_ = 0;
  framing_ = 0;
  limit_ = 0;
  failure_.clear();
  // An idle reader keeps no buffer of a past request's size.
  if (buffer_.size() == 0 && buffer_.capacity() > kShrinkAbove) buffer_.shrink_to_fit();
}

boost::asio::mutable_buffer RequestReader::Space(size_t n) {
  n = std::min(n, buffer_.max_size() - buffer_.size());
  // The bytes a parse left wait at the buffer's front: the read takes the
  // room beside them while there is half of what it asks, and only then
  // does the buffer grow, doubling. A request that trickles in then moves
  // its bytes a few times rather than at every read, a header cut between
  // two reads costs no buffer of its own, and the buffers that come and go
  // are of a few sizes, which the allocator reuses.
  const size_t room = buffer_.capacity() - buffer_.size();
  if (room >= n / 2 && room > 0) {
    n = std::min(n, room);
  } else if (room < n) {
    buffer_.reserve(std::min(buffer_.max_size(), std::max(buffer_.size() + n, 2 * buffer_.capacity())));
  }
  return buffer_.prepare(n);
}

void RequestReader::Commit(size_t n) { buffer_.commit(n); }

size_t RequestReader::Buffered() const { return buffer_.size(); }

void RequestReader::Discard() {
  buffer_.clear();
  framing_ = 0;
}

RequestReader::Step RequestReader::refuse(int status, std::string_view detail, bool linger) {
  std::string line = fmt::format("{} {}", status, StatusText(status));
  if (!detail.empty()) line = fmt::format("{}: {}", line, detail);
  refusal_.text =
      fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", line, line);
  refusal_.linger = linger;
  return Step::kRefuse;
}

RequestReader::Step RequestReader::ReadHead(Request& req) {
  for (;;) {
    if (buffer_.size() == 0) return Step::kMore;
    boost::system::error_code ec;
    size_t used = 0;
    parse([&](boost::system::error_code& e) { used = parser_->put(buffer_.data(), e); }, ec);
    buffer_.consume(used);
    headBytes_ += used;
    // Beast applies its limit to the bytes of one parse, and a header
    // that comes in pieces is parsed field by field as they come: the limit
    // of the whole is kept here.
    if (!ec || ec == bhttp::error::need_more) {
      const bool done = !ec && parser_->is_header_done();
      if (done ? headBytes_ > kMaxHeaderBytes : headBytes_ + buffer_.size() >= kMaxHeaderBytes) {
        ec = bhttp::error::header_limit;
      }
    }
    if (ec == bhttp::error::need_more) {
      if (buffer_.size() < buffer_.max_size()) return Step::kMore;
      ec = bhttp::error::buffer_overflow;
    }
    if (ec) {
      switch (classify(ec)) {
        case ReadFailure::HeaderTooLarge:
          return refuse(431, "", true);
        case ReadFailure::LineTooLong:
          return refuse(400, "", true);
        case ReadFailure::BadRequest:
          return refuse(400, "", false);
        case ReadFailure::Silent:
          return Step::kSilent;
      }
    }
    if (parser_->is_header_done()) return fillHead(req);
  }
}

// fillHead fills req from the complete header, or refuses it.
RequestReader::Step RequestReader::fillHead(Request& req) {
  const auto& msg = parser_->get();
  Headers& fields = parser_->fields;
  // Only chunks can be undone here; any other coding leaves the body's
  // end unknown, and its bytes would be read as the next request.
  if (msg.version() >= 11 && fields.Has("Transfer-Encoding") && !onlyChunked(fields)) {
    refusal_.text =
        "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\nUnsupported transfer encoding";
    refusal_.linger = true;
    return Step::kRefuse;
  }
  const std::string expect = fields.Get("Expect");
  if (!expect.empty() && !core::EqualFoldAscii(expect, "100-continue")) return refuse(417, "", false);
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  Target target = splitTarget(req.target);
  if (!target.ok) return refuse(400, "", false);
  req.rawPath = std::move(target.rawPath);
  req.rawQuery = std::move(target.rawQuery);
  size_t hosts = 0;
  for (const auto& f : fields.All()) {
    if (core::EqualFoldAscii(f.first, "Host")) hosts++;
  }
  if (msg.version() >= 11 && hosts == 0) return refuse(400, "missing required Host header", false);
  if (hosts > 1) return refuse(400, "too many Host headers", false);
  // The fields move, not copied: each costs its one copy from the input.
  req.header = std::move(fields);
  req.host = target.host.empty() ? req.header.Get("Host") : target.host;
  auto path = PathUnescape(req.rawPath);
  if (!path) return refuse(400, "", false);
  req.path = *std::move(path);
  head_.http11 = msg.version() >= 11;
  head_.keepAlive = parser_->keep_alive();
  head_.bodyless = parser_->is_done();
  head_.expectContinue = !expect.empty() && head_.http11 && !head_.bodyless;
  if (auto length = parser_->content_length()) head_.length = *length;
  // What the Request now holds of the header, charged to the reader until
  // the next request: a header waiting for its body costs its fields too.
  headCost_ = std::exchange(parser_->fieldTexts, 0) + heapCost(req.header.All());
  for (const std::string* s : {&req.method, &req.target, &req.rawPath, &req.rawQuery, &req.path, &req.host}) {
    headCost_ += heapCost(*s);
  }
  return Step::kHead;
}

void RequestReader::BeginBody(size_t limit) {
  limit_ = limit;
  // Room for the declared length up to a point: a declaration alone must
  // not claim much memory.
  if (head_.length) body_.reserve(std::min<uint64_t>({*head_.length, kReserveAtMost, limit + 1}));
  parser_->eager(true);
}

RequestReader::Step RequestReader::ReadBody() {
  for (;;) {
    if (body_.size() > limit_) return Step::kPast;
    if (parser_->is_done()) return Step::kBody;
    // What a parse left for want of more is framing (a chunk's size line,
    // the trailer), never body: only what came since may be.
    if (buffer_.size() <= framing_) return Step::kMore;
    auto& b = parser_->get().body();
    const size_t old = body_.size();
    // The parser gives only bytes already in the buffer: room for more
    // would be memory taken, and zeroed, for nothing.
    const size_t room = std::min(kBodyPiece, buffer_.size() - framing_);
    if (body_.capacity() < old + room) body_.reserve(std::max(old + room, 2 * body_.capacity()));
    body_.resize(old + room);
    b.data = body_.data() + old;
    b.size = room;
    boost::system::error_code ec;
    size_t used = 0;
    parse([&](boost::system::error_code& e) { used = parser_->put(buffer_.data(), e); }, ec);
    buffer_.consume(used);
    body_.resize(old + room - b.size);
    b.data = nullptr;
    b.size = 0;
    framing_ = ec == bhttp::error::need_more ? buffer_.size() : 0;
    if (ec == bhttp::error::need_buffer) continue;
    if (ec == bhttp::error::need_more) {
      if (buffer_.size() < buffer_.max_size()) return Step::kMore;
      ec = bhttp::error::buffer_overflow;
    }
    if (ec) {
      failure_ = fmt::format("http: reading the request body: {}", ec.message());
      return Step::kFailed;
    }
    if (used == 0) return Step::kMore;
  }
}

std::string RequestReader::TakeBody(size_t atMost) {
  if (body_.size() > atMost) {
    body_.resize(atMost);
    body_.shrink_to_fit();
  }
  return std::exchange(body_, {});
}

std::string RequestReader::TakeBuffered() {
  auto data = buffer_.data();
  std::string out(static_cast<const char*>(data.data()), data.size());
  buffer_.consume(buffer_.size());
  framing_ = 0;
  return out;
}

size_t RequestReader::Cost() const {
  // The input buffer counts whole once its request's body is being read
  // or it has grown past the room of a read: the bytes that come write over
  // all of it. Else it counts by the bytes of the header come so far.
  const bool whole = buffer_.capacity() > kReadPiece || (parser_ && parser_->is_header_done());
  return (whole ? buffer_.capacity() : buffer_.size()) + heapCost(body_) + headCost_ + (parser_ ? parser_->Held() : 0);
}

void RequestReader::Free() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  std::string().swap(body_);
  parser_.reset();
  headCost_ = 0;
  framing_ = 0;
}

MemoryBody::MemoryBody(std::string body, State state, std::optional<core::Error> failure, size_t cap,
                       std::function<void()> onFailure)
    : all_(std::move(body)),
      total_(all_.size()),
      state_(state),
      failure_(std::move(failure)),
      cap_(cap),
      onFailure_(std::move(onFailure)) {}

core::Result<void> MemoryBody::Read(std::string& body, size_t limit, bool whole) {
  if (abandoned_) return core::Fail(ErrRequestBodyTooLarge);
  if (failure_) {
    if (onFailure_) onFailure_();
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

core::Result<void> MemoryBody::tooLarge(std::string& body, size_t limit) {
  abandoned_ = true;
  if (onFailure_) onFailure_();
  if (body.size() > limit) body.resize(limit);
  return core::Fail(ErrRequestBodyTooLarge);
}

}  // namespace platform::http::internal
