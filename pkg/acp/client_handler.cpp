#include "pkg/acp/client_handler.h"

#include <fmt/format.h>

#include "pkg/core/gotext.h"
#include "pkg/tools/propose_edit.h"
#include "pkg/workspace/file.h"
#include "pkg/workspace/safe_path.h"

namespace acp {

namespace {

std::unexpected<RPCError> rpcError(int64_t code, std::string message) {
  return std::unexpected(RPCError{code, std::move(message), Json()});
}

template <class T>
std::expected<T, RPCError> decodeParams(const Json& params) {
  T out;
  if (auto ok = core::json::Decode(params.is_null() ? Json::object() : params, out); !ok) {
    return rpcError(kInvalidParams, ok.error().Text());
  }
  return out;
}

}  // namespace

namespace internal {
std::string sliceLines(const std::string& text, int64_t line, int64_t limit) {
  if (line <= 1 && limit <= 0) return text;
  size_t pos = 0;
  for (int64_t i = 1; i < line; ++i) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return "";
    pos = nl + 1;
  }
  if (limit <= 0) return text.substr(pos);
  size_t end = pos;
  for (int64_t i = 0; i < limit && end < text.size(); ++i) {
    size_t nl = text.find('\n', end);
    end = nl == std::string::npos ? text.size() : nl + 1;
  }
  return text.substr(pos, end - pos);
}
}  // namespace internal

ClientHandler::ClientHandler(core::Context ctx, const models::Bot& bot, const models::Thread& thread,
                             std::string turnId, sse::Bus* bus, ApprovalBridge bridge)
    : ctx_(std::move(ctx)),
      bot_(bot),
      root_(workspace::FolderOf(ctx_, bot.cwd)),
      thread_(thread),
      turnId_(std::move(turnId)),
      bus_(bus),
      bridge_(std::move(bridge)) {}

void ClientHandler::HandleNotification(const core::Context&, const std::string& method, const Json& params) {
  if (method != "session/update") return;
  auto n = DecodeSessionNotification(params);
  if (!n) return;
  if (n->update.sessionUpdate == "agent_message_chunk" && n->update.content) {
    core::MutexLock lock(mu_);
    collected_ += n->update.content->text;
  }
  if (bus_ == nullptr) return;
  if (auto e = MapSessionUpdateToRuntimeEvent(thread_.id, turnId_, bot_.model.model, &*n)) {
    bus_->BroadcastRuntimeEvent(std::move(*e));
  }
}

HandlerResult ClientHandler::HandleRequest(const core::Context&, const std::string& method, const Json& params) {
  if (method == "fs/read_text_file") return readTextFile(params);
  if (method == "fs/write_text_file") return writeTextFile(params);
  if (method == "session/request_permission") return requestPermission(params);
  return rpcError(kMethodNotFound, fmt::format("unsupported client method {}", core::Quote(method)));
}

std::string ClientHandler::collectedText() const {
  core::MutexLock lock(mu_);
  return collected_;
}

HandlerResult ClientHandler::readTextFile(const Json& params) const {
  auto req = decodeParams<ReadTextFileRequest>(params);
  if (!req) return std::unexpected(req.error());
  auto sp = workspace::ResolveSafe(root_, req->path);
  if (!sp) return rpcError(kInvalidParams, sp.error().Text());
  auto read = workspace::ReadBounded(*sp, kMaxReadFileBytes);
  switch (read.state) {
    case workspace::ReadState::kRead:
      break;
    case workspace::ReadState::kTooLarge:
      return rpcError(kInternalError,
                      fmt::format("read {}: file is larger than {} bytes", sp->path, kMaxReadFileBytes));
    default:
      return rpcError(kInternalError, read.err ? read.err->Text() : "read failed");
  }
  ReadTextFileResponse resp{internal::sliceLines(read.content, req->line, req->limit)};
  return std::optional<Json>{core::json::Encode(resp)};
}

HandlerResult ClientHandler::writeTextFile(const Json& params) const {
  auto req = decodeParams<WriteTextFileRequest>(params);
  if (!req) return std::unexpected(req.error());
  if (auto sp = workspace::ResolveSafeWrite(root_, req->path); !sp) {
    return rpcError(kInvalidParams, sp.error().Text());
  }
  std::string summary = fmt::format("write_file: {} ({} bytes)", req->path, req->content.size());
  auto approved = bridge_.Gate(ctx_, "write_file", summary);
  if (!approved) return rpcError(kInternalError, approved.error().Text());
  // Resolved again after the wait: a link planted meanwhile is refused here,
  // and ReplaceFile opens each element without following links.
  auto sp = workspace::ResolveSafeWrite(root_, req->path);
  if (!sp) return rpcError(kInvalidParams, sp.error().Text());
  if (auto w = workspace::ReplaceFile(*sp, req->content); !w) return rpcError(kInternalError, w.error().Text());
  const tools::ExecContext origin{&bot_, &thread_, turnId_, nullptr, bus_, nullptr};
  std::string rel = tools::WorkspaceRelative(root_.spelled(), sp->path);
  tools::AnnounceFileEdited(origin, rel.empty() ? sp->rel : std::move(rel), *approved);
  return std::optional<Json>{Json::object()};
}

HandlerResult ClientHandler::requestPermission(const Json& params) const {
  auto req = decodeParams<RequestPermissionRequest>(params);
  if (!req) return std::unexpected(req.error());
  return std::optional<Json>{core::json::Encode(bridge_.HandlePermission(ctx_, *req))};
}

}  // namespace acp
