#include "pkg/platform/internal/request_reader.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/core/allocator.h"
#include "pkg/platform/testing/request_transcript.h"

namespace platform::http::internal {
namespace {

using Step = RequestReader::Step;

// transcript reads input in pieces of `piece` bytes, with the table's limit.
std::string transcript(std::string_view input, size_t piece) {
  return platform::testing::RequestTranscript(input, [piece] { return piece; }, 16);
}

// The framing cases, each read whole and split at every size from one
// byte up: where the bytes are cut never changes what is read.
TEST(RequestReader, FramesHeadsAndBodiesWhereverTheInputIsCut) {
  const std::string big(70u << 10, 'a');
  const std::string hugeHeader = "GET / HTTP/1.1\r\nHost: h\r\n" + [] {
    std::string fields;
    for (int i = 0; fields.size() < (1u << 20) + 8192; i++)
      fields += fmt::format("X-F{}: {}\r\n", i, std::string(1000, 'v'));
    return fields;
  }() + "\r\n";
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // A header of `n` fields besides Host, each `field` and a number.
  auto fields = [](size_t n, std::string_view field) {
    std::string head = "GET /f HTTP/1.1\r\nHost: h\r\n";
    for (size_t i = 0; i < n; i++) head += fmt::format("{}{}\r\n", field, i);
    return head + "\r\n";
  };
  constexpr size_t kBound = RequestReader::kMaxHeaderFields;
  // About 1 MiB of empty fields, just under the byte limit.
  std::string emptyFields = "GET /f HTTP/1.1\r\nHost: h\r\n";
  while (emptyFields.size() < (1u << 20) - 8) emptyFields += "e:\r\n";
  emptyFields += "\r\n";
  // A chunked body whose trailer has `n` fields.
  auto trailers = [](size_t n) {
    std::string text = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n";
    for (size_t i = 0; i < n; i++) text += fmt::format("T{}: v\r\n", i);
    return text + "\r\n";
  };
  const Case cases[] = {
      {"nothing", "", "more"},
      {"fields up to the bound", fields(kBound - 1, "X-Field: v"), "head GET /f host=h bodyless | more"},
      {"one field past the bound", fields(kBound, "X-Field: v"), "refuse 431 linger"},
      {"a megabyte of empty fields", emptyFields, "refuse 431 linger"},
      {"a trailer of fields up to the bound", trailers(kBound), "head POST /c host=h | body 2 hi | more"},
      {"a trailer past the bound", trailers(kBound + 1), "head POST /c host=h | failed"},
      {"a GET", "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "head GET /a b?x=1 host=h bodyless | more"},
      {"a body by length", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
       "head POST /x host=h length=5 | body 5 hello | more"},
      {"an empty body by length", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
       "head POST /x host=h length=0 bodyless | more"},
      {"chunks with an extension and a trailer",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\n"
       "Trailer: t\r\n\r\n",
       "head POST /c host=h | body 11 hello world | more"},
      {"pipelined requests",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhelloGET /y HTTP/1.1\r\nHost: h\r\n"
       "Connection: close\r\n\r\n",
       "head POST /x host=h length=5 | body 5 hello | head GET /y host=h bodyless close | more"},
      {"HTTP/1.0 without a host", "GET / HTTP/1.0\r\n\r\n", "head GET / bodyless close | more"},
      {"an absolute-form target", "GET http://h2:1/p?q HTTP/1.1\r\nHost: h\r\n\r\n",
       "head GET /p?q host=h2:1 bodyless | more"},
      {"waiting for 100 Continue",
       "PUT /f HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody",
       "head PUT /f host=h length=4 continue | body 4 body | more"},
      {"a body still to come", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nshort",
       "head POST /x host=h length=100 | more"},
      {"a declared length past the limit",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\n01234567890123456789",
       "head POST /x host=h length=20 | past"},
      {"a body exactly the limit", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 16\r\n\r\n0123456789abcdef",
       "head POST /x host=h length=16 | body 16 0123456789abcdef | more"},
      {"chunks past the limit",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n6\r\nworld \r\n6\r\nagain!\r\n"
       "0\r\n\r\n",
       "head POST /c host=h | past"},
      {"a broken chunk size", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "head POST /c host=h | failed"},
      {"no Host", "GET /a HTTP/1.1\r\n\r\n", "refuse 400"},
      {"two Hosts", "GET /a HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "refuse 400"},
      {"a bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "refuse 400"},
      {"a relative target", "GET a HTTP/1.1\r\nHost: h\r\n\r\n", "refuse 400"},
      {"not HTTP", "NOT HTTP\r\n\r\n", "refuse 400"},
      {"a coding besides chunks", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "refuse 501 linger"},
      {"an expectation not known", "PUT /f HTTP/1.1\r\nHost: h\r\nExpect: more\r\nContent-Length: 1\r\n\r\nx",
       "refuse 417"},
      {"a field value past 64 KiB", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n", "refuse 431 linger"},
      {"a header past 1 MiB", hugeHeader, "refuse 431 linger"},
      {"a chunk line that never ends",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(RequestReader::kMaxBufferedBytes, 'e'),
       "head POST /c host=h | failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transcript(c.input, c.input.size() + 1), c.want) << "read whole";
    // Every cut for short inputs; a few for long ones, whose bytes one at
    // a time would take long.
    const std::vector<size_t> pieces =
        c.input.size() < 4096 ? std::vector<size_t>{1, 2, 3, 5, 7, 13, 64} : std::vector<size_t>{997, 16u << 10};
    for (size_t piece : pieces) EXPECT_EQ(transcript(c.input, piece), c.want) << "in pieces of " << piece;
  }
}

// What the reader holds counts its buffers, and goes when it is freed.
TEST(RequestReader, CostsWhatItHoldsUntilFreed) {
  RequestReader r;
  EXPECT_EQ(r.Cost(), 0u);
  const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 300000\r\n\r\n";
  auto put = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      auto space = r.Space(bytes.size());
      ASSERT_GT(space.size(), 0u);
      const size_t n = std::min(space.size(), bytes.size());
      std::memcpy(space.data(), bytes.data(), n);
      r.Commit(n);
      bytes.remove_prefix(n);
    }
  };
  put(head);
  Request req;
  ASSERT_EQ(r.ReadHead(req), Step::kHead);
  r.BeginBody(1u << 20);
  put(std::string(200000, 'b'));
  EXPECT_EQ(r.ReadBody(), Step::kMore);
  EXPECT_GE(r.Cost(), 200000u);
  r.Free();
  EXPECT_EQ(r.Cost(), 0u);
}

// A header waiting for its body costs what its fields hold, though its
// bytes have left the input buffer, until the next request begins.
TEST(RequestReader, CostsTheFieldsOfAHeaderUntilTheNextRequest) {
  RequestReader r;
  std::string head = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n";
  constexpr size_t kFields = 400;
  constexpr size_t kValue = 24;  // past what a text keeps in place
  for (size_t i = 0; i < kFields; i++) head += fmt::format("X-F{}: {}\r\n", i, std::string(kValue, 'v'));
  head += "\r\n";
  ASSERT_LT(head.size(), 16u << 10) << "the header must fit one small input buffer";
  auto space = r.Space(head.size());
  ASSERT_EQ(space.size(), head.size());
  std::memcpy(space.data(), head.data(), head.size());
  r.Commit(head.size());
  Request req;
  ASSERT_EQ(r.ReadHead(req), Step::kHead);
  ASSERT_EQ(req.header.All().size(), kFields + 2);
  r.BeginBody(16);
  ASSERT_EQ(r.ReadBody(), Step::kMore);
  EXPECT_GE(r.Cost(), kFields * (2 * sizeof(std::string) + kValue));
  space = r.Space(2);
  std::memcpy(space.data(), "ok", 2);
  r.Commit(2);
  ASSERT_EQ(r.ReadBody(), Step::kBody);
  EXPECT_EQ(r.TakeBody(), "ok");
  r.Next();
  EXPECT_EQ(r.Cost(), 0u);
}

// What a reader counts against the budget is what it and the request it
// fills hold beyond an idle reader, which has the room of one read ready:
// while a header trickles in, once it waits for its body, and while a
// chunked body's trailer trickles in. Each case is fed as a connection
// feeds it, a piece a read, and after every read the count is held up to
// the allocator's.
TEST(RequestReader, CostsWhatTheHeapHoldsWhileARequestTrickles) {
  constexpr size_t kPiece = RequestReader::kReadPiece;
  // The allocator's own share of a block and the odd small block.
  constexpr size_t kSlack = 4u << 10;
  struct Case {
    const char* name;
    std::string first;                        // sent at once
    std::function<std::string(size_t)> next;  // then one of these a read
    size_t reads;
  };
  const std::string chunked = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n";
  std::string smallFields = "GET /f HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; smallFields.size() < kPiece - 64; i++)
    smallFields += fmt::format("X-F{}: {}\r\n", i, std::string(24, 'v'));
  const Case cases[] = {
      {"a trailer, a line a read", chunked,
       [](size_t i) { return fmt::format("X-T{}: {}\r\n", i, std::string(1000, 't')); }, 600},
      {"a header, a 2 KB field a read", "GET /f HTTP/1.1\r\nHost: h\r\n",
       [](size_t i) { return fmt::format("X-F{}: {}\r\n", i, std::string(2040, 'f')); }, 300},
      {"a read of small fields, then a byte a read", smallFields, [](size_t) { return std::string("x"); }, 64},
      {"a long target waiting for its body",
       "POST /" + std::string(300u << 10, 'p') + " HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n",
       [](size_t) { return std::string(1000, 'b'); }, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = std::make_unique<RequestReader>();
    auto req = std::make_unique<Request>();
    (void)r->Space(kPiece);
    const size_t idle = core::HeapBytesInUse();
    bool inBody = false;
    auto feed = [&](std::string_view bytes) {
      while (!bytes.empty()) {
        auto space = r->Space(kPiece);
        ASSERT_GT(space.size(), 0u);
        const size_t n = std::min(space.size(), bytes.size());
        std::memcpy(space.data(), bytes.data(), n);
        r->Commit(n);
        bytes.remove_prefix(n);
        Step step = inBody ? r->ReadBody() : r->ReadHead(*req);
        if (step == Step::kHead) {
          r->BeginBody(1u << 20);
          inBody = true;
          step = r->ReadBody();
        }
        ASSERT_EQ(step, Step::kMore);
        (void)r->Space(kPiece);  // the next read's room, as a connection asks it before counting
        const size_t now = core::HeapBytesInUse();
        const size_t held = now > idle ? now - idle : 0;
        ASSERT_GE(r->Cost() + kSlack, held) << "after " << (bytes.empty() ? "a whole piece" : "part of a piece");
        ASSERT_LE(r->Cost(), held + kPiece + kSlack);
      }
    };
    feed(c.first);
    for (size_t i = 0; i < c.reads && !HasFatalFailure(); i++) feed(c.next(i));
  }
}

// A header cut between two reads is read on in the room its reader has:
// a crowd of idle connections, each with part of a header, holds no
// buffers of their own for it, nor counts them.
TEST(RequestReader, AHeaderCutBetweenReadsStaysInTheRoomOfARead) {
  RequestReader r;
  Request req;
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
  while (head.size() < 2000) head += "X-Pad: " + std::string(60, 'p') + "\r\n";
  head += "X-Cut: half";
  for (std::string_view piece : {std::string_view(head).substr(0, 1000), std::string_view(head).substr(1000)}) {
    auto space = r.Space(RequestReader::kReadPiece);
    ASSERT_GE(space.size(), piece.size());
    std::memcpy(space.data(), piece.data(), piece.size());
    r.Commit(piece.size());
    ASSERT_EQ(r.ReadHead(req), Step::kMore);
    ASSERT_GT(r.Buffered(), 0u) << "the cut must leave bytes unparsed";
    EXPECT_GE(r.Space(RequestReader::kReadPiece).size(), RequestReader::kReadPiece / 2);
    EXPECT_LT(r.Cost(), 3 * head.size()) << "the header's bytes and its fields, not a buffer";
  }
}

// A trailer is bounded as a header is: one just under the header's bound
// is read, one just past it fails the body, though each fits the input
// buffer.
TEST(RequestReader, BoundsATrailerAsAHeader) {
  for (const auto& [bytes, want] :
       {std::pair{(1u << 20) - 256, "body 2 hi | more"}, std::pair{(1u << 20) + 8192, "failed"}}) {
    std::string text = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n";
    const size_t start = text.size();
    for (int i = 0; text.size() - start + 60100 < bytes; i++)
      text += fmt::format("X-T{}: {}\r\n", i, std::string(60000, 't'));
    text += "X-End: " + std::string(bytes - (text.size() - start) - 11, 'e') + "\r\n\r\n";
    ASSERT_EQ(text.size() - start, bytes);
    ASSERT_LT(text.size(), RequestReader::kMaxBufferedBytes);
    SCOPED_TRACE(bytes);
    EXPECT_EQ(transcript(text, 16u << 10), std::string("head POST /c host=h | ") + want);
    EXPECT_EQ(transcript(text, text.size()), std::string("head POST /c host=h | ") + want);
  }
}

}  // namespace
}  // namespace platform::http::internal
