#pragma once
// ConnWriter writes one response on a connection: it renders the header
// (with the framing the handler's writes call for: a length, chunks, or
// neither) and hands what is written to the connection's queue (Conn::Send).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/platform/http.h"
#include "pkg/platform/internal/conn.h"
#include "pkg/platform/internal/request_reader.h"

namespace platform::http::internal {

// The writer of one response on a connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& conn, int fd, RequestReader& reader, const Request& req, bool http11, bool keepAlive,
             const core::Context& shutdown)
      : conn_(conn),
        fd_(fd),
        reader_(reader),
        isHead_(req.method == "HEAD"),
        http11_(http11),
        keepAlive_(keepAlive),
        shutdown_(shutdown) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override;

  void Write(std::string_view data) override { write(OutPiece::Copy(data)); }
  void WriteOwned(std::string data) override { write(OutPiece::Owned(std::move(data))); }
  void WriteLasting(std::string_view data) override { write(OutPiece::Lasting(data)); }

  bool Flush() override;

  int Status() const override { return status_; }

  core::Result<HijackedConn> Hijack() override;

  bool Stream(std::shared_ptr<StreamFeed> feed) override;

  std::shared_ptr<DeferredAnswer> Defer() override;

  bool Hijacked() const { return hijacked_; }
  // Streaming: the body goes on from a feed once the handler returned.
  bool Streaming() const { return streaming_; }
  // Deferred: the handler left its answer to a DeferredAnswer; Resuming
  // clears it, as the answer's finish is run.
  bool Deferred() const { return deferred_; }
  void Resuming() { deferred_ = false; }

  // CloseAfter makes this the connection's last response.
  void CloseAfter() { forceClose_ = true; }

  // Finish completes the response once the handler returned; true when
  // the connection can carry another request.
  bool Finish();

 private:
  enum class Mode { Unsent, Chunked, Identity, UntilClose, HeaderOnly };

  // write is Write for each kind of piece: a piece the connection may keep
  // as it is (owned, or of lasting bytes) is never copied on its way out.
  void write(OutPiece p);

  // appendChunk frames what was written since the last chunk as one.
  void appendChunk(std::vector<OutPiece>& pieces);

  void sendChunk();

  void sendBody();

  void sendOwned(std::string bytes);

  void send(std::vector<OutPiece> pieces);

  // freeze renders the handler's fields as they are at WriteHeader: later
  // changes to Header() no longer count, as in Go. The framing fields are
  // the server's; a Connection field is kept apart, for an answer that
  // closes the connection drops it.
  void freeze();

  // headerBlock renders the status line and fields for the framing chosen
  // (a Content-Length, chunks, or neither); a missing Content-Type is
  // sniffed from the first body bytes.
  std::string headerBlock(std::optional<uint64_t> contentLength, bool chunked, std::string_view sniff);

  Conn& conn_;
  const int fd_;
  RequestReader& reader_;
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
  std::string body_;         // written but not yet sent
  uint64_t headLength_ = 0;  // what a HEAD handler wrote, counted not kept
  std::string headSniff_;    // and its first bytes
  uint64_t declared_ = 0;
  uint64_t written_ = 0;
  bool hijacked_ = false;
  bool streaming_ = false;
  bool deferred_ = false;
  bool failed_ = false;
  bool closing_ = false;
  bool forceClose_ = false;
};

}  // namespace platform::http::internal
