#pragma once
// RequestReader reads HTTP/1.x requests, one after another, from bytes as
// they come: the header with its limits (1 MiB and a little, as Go, and at
// most kMaxHeaderFields fields, each kept once, in the Request), the body by its length or in chunks, up to the limit
// its owner sets, and what the header says beside the Request (framing, keep-alive, whether the client waits for "100
// Continue"). It knows no socket and no clock: its owner puts the bytes that came into Space, says how many with
// Commit, and decides when a client has taken too long. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "pkg/core/result.h"
#include "pkg/platform/http.h"

namespace platform::http::internal {

class RequestReader {
 public:
  enum class Step {
    kMore,    // it needs more bytes
    kHead,    // a header is complete: the Request is filled, Head() tells the rest
    kBody,    // the body is complete: TakeBody
    kPast,    // the body is longer than the limit
    kRefuse,  // the request cannot be read: answer Refusal(), then close
    kFailed,  // the body's framing is broken: Failure() says how
    kSilent,  // the input cannot be read and there is nothing to answer: close
  };
  // The answer to a request that cannot be read, and whether the client
  // may still be sending (then it should get a moment to see the answer
  // before the close, rather than a reset).
  struct Refusal {
    std::string text;
    bool linger = false;
  };
  struct Head {
    bool http11 = false;
    bool keepAlive = false;
    bool expectContinue = false;     // the client waits for "100 Continue" before its body
    bool bodyless = false;           // no body follows the header
    std::optional<uint64_t> length;  // the declared Content-Length
  };

  RequestReader();
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Next begins the next request; bytes already here are its first.
  void Next();
  // Space is room for up to n more bytes (less, but at least half, while
  // bytes wait unparsed in a buffer that has that much beside them), empty
  // when the reader holds all it may; Commit says that n bytes came into it.
  boost::asio::mutable_buffer Space(size_t n);
  void Commit(size_t n);
  // Buffered: bytes come but not yet parsed.
  size_t Buffered() const;
  // Discard drops the bytes come but not yet parsed.
  void Discard();

  // ReadHead parses what came of the header: kMore, kHead (req filled),
  // kRefuse or kSilent.
  Step ReadHead(Request& req);
  const Head& HeadOf() const { return head_; }
  const Refusal& RefusalOf() const { return refusal_; }

  // BeginBody reads the body from now on, keeping at most `limit` bytes of
  // it: past them ReadBody says kPast.
  void BeginBody(size_t limit);
  // ReadBody parses what came of the body: kMore, kBody, kPast or kFailed.
  Step ReadBody();
  const std::string& Failure() const { return failure_; }
  // TakeBody hands over the body read, at most `atMost` bytes of it.
  std::string TakeBody(size_t atMost = ~size_t{0});
  // TakeBuffered hands over the bytes come after the request.
  std::string TakeBuffered();

  // What the reader holds for the request it reads, nothing for an idle
  // one: its buffers by what they take, the header it is reading, and what
  // the header it read holds in the Request it filled, until the next
  // request begins. A header that fits the room of one read counts by its
  // bytes, so that the operator's own requests, not yet known as his, are
  // never the largest.
  size_t Cost() const;
  // Free lets go of every buffer; the reader reads no more.
  void Free();

  // The most the reader holds unparsed: a whole header plus one read.
  static constexpr size_t kMaxBufferedBytes = (1u << 20) + 4096 + (64u << 10);
  // What a connection asks room for in each read (Space); an idle reader
  // holds that much, ready for the next request's first bytes.
  static constexpr size_t kReadPiece = 16u << 10;
  // The most fields a header, or a chunked body's trailer, may have; past
  // them a header is refused as too large (431), and a trailer, like one
  // whose fields hold more than a header's bytes, fails the body. Browsers
  // send a few dozen; the bound keeps what a header costs to parse and hold
  // in proportion to what it is for.
  static constexpr size_t kMaxHeaderFields = 500;

 private:
  class Parser;

  Step refuse(int status, std::string_view detail, bool linger);
  Step fillHead(Request& req);

  boost::beast::flat_buffer buffer_;
  std::unique_ptr<Parser> parser_;
  Head head_;
  Refusal refusal_;
  std::string body_;
  size_t headBytes_ = 0;  // of the header, parsed
  size_t headCost_ = 0;   // of what the header read holds in the Request
  size_t framing_ = 0;    // buffered bytes a body's parse left for want of more
  size_t limit_ = 0;
  std::string failure_;
};

// MemoryBody hands a request's body, which its connection read before the
// handler ran, to the handler's reads: no read of it ever waits.
class MemoryBody final : public BodyReader {
 public:
  enum class State {
    kWhole,    // every byte of the body is here
    kCut,      // its first bytes are here, more followed (BodyLimit::Past::kPrefix)
    kRefused,  // none of it was read (BodyLimit::Past::kUnread)
  };

  // failure: how reading the body ended, when it failed; cap: the most a
  // read may take; onFailure: called when a read fails, so that the answer
  // can say that the connection ends with it.
  MemoryBody(std::string body, State state, std::optional<core::Error> failure, size_t cap,
             std::function<void()> onFailure);

  core::Result<void> Read(std::string& body, size_t limit, bool whole) override;

  // Ended: the body came whole, so the connection can carry another request.
  bool Ended() const { return state_ == State::kWhole && !failure_; }

 private:
  core::Result<void> tooLarge(std::string& body, size_t limit);

  std::string all_;
  const size_t total_;
  size_t at_ = 0;  // of all_, handed to reads
  const State state_;
  bool abandoned_ = false;
  std::optional<core::Error> failure_;
  const size_t cap_;
  std::function<void()> onFailure_;
};

}  // namespace platform::http::internal
