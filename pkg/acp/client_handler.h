#pragma once
// ClientHandler serves one turn's agent: its file reads (confined to the
// bot's workspace, never asked for), its file writes (confined, and asked
// for in every approval mode), its permission requests (through the
// ApprovalBridge) and its session updates (collected reply text and
// runtime events on the bus).
//
// Requests run concurrently on the connection's workers; notifications one
// at a time on its read thread. The collected text is guarded by mu_.
// Every wait of a request ends with the handler's ctx, which the driver
// derives from the turn's and ends when the turn ends; it is the turn's
// own, which is why the handler keeps it.

#include <cstddef>
#include <string>

#include "pkg/acp/bridge.h"
#include "pkg/acp/conn.h"
#include "pkg/core/context.h"
#include "pkg/core/mutex.h"
#include "pkg/models/models.h"
#include "pkg/sse/bus.h"
#include "pkg/workspace/folder.h"

namespace acp {

// The largest file the agent may read through us: what one line of the
// connection can carry with room for its framing and escapes.
inline constexpr size_t kMaxReadFileBytes = 8u << 20;

class ClientHandler final : public Handler {
 public:
  // bot, thread and bus (may be null) must outlive the handler. The agent's
  // files are read and written beneath the turn's folder, held open
  // (workspace::FolderOf of ctx and the bot's cwd).
  ClientHandler(core::Context ctx, const models::Bot& bot, const models::Thread& thread, std::string turnId,
                sse::Bus* bus, ApprovalBridge bridge);

  // Only "session/update" is read; params that do not decode are ignored.
  void HandleNotification(const core::Context& ctx, const std::string& method, const Json& params) override;

  // "fs/read_text_file", "fs/write_text_file", "session/request_permission";
  // anything else -32601 "unsupported client method %q". Undecodable params
  // and refused paths -32602; a denied write, a file error -32603.
  HandlerResult HandleRequest(const core::Context& ctx, const std::string& method, const Json& params) override;

  // The agent's message text so far, in arrival order.
  std::string collectedText() const EXCLUDES(mu_);

 private:
  HandlerResult readTextFile(const Json& params) const;
  HandlerResult writeTextFile(const Json& params) const;
  HandlerResult requestPermission(const Json& params) const;

  const core::Context ctx_;
  const models::Bot& bot_;
  const workspace::Folder root_;
  const models::Thread& thread_;
  const std::string turnId_;
  sse::Bus* const bus_;
  const ApprovalBridge bridge_;

  mutable core::Mutex mu_;
  std::string collected_ GUARDED_BY(mu_);
};

namespace internal {
// sliceLines returns `limit` lines (0: all) of text from the 1-based `line`
// (0 or 1: the first), keeping their line ends; a start past the end gives "".
std::string sliceLines(const std::string& text, int64_t line, int64_t limit);
}  // namespace internal

}  // namespace acp
