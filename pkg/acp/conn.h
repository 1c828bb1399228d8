#pragma once
// Conn is the client side of a JSON-RPC 2.0 connection to an Agent Client
// Protocol agent: one JSON document per line, read from the agent's output
// and written to its input. The program calls the agent (Call), notifies it
// (Notify) and serves the agent's own requests and notifications through a
// Handler.
//
// Threads: Start runs one read thread, owned and joined by the Conn, which
// applies notifications in arrival order on itself; each request of the
// agent is served on a worker thread of its own, also owned and joined, at
// most kMaxRequestWorkers at once (beyond that the agent gets an error
// answer, so a flooding agent cannot make us start threads without bound).
// Call, Notify and Close are safe from any number of threads at once; a
// line is always written whole.
//
// The Conn does not own the descriptors; it sets the writing one
// non-blocking so that Close can end a write the agent does not read. The
// owner destroys the Conn before closing them.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/core/context.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"

namespace acp {

using core::json::Json;

// The longest line read, without its line feed; a longer one ends the
// connection.
inline constexpr size_t kMaxLine = 16u << 20;
inline constexpr size_t kMaxRequestWorkers = 64;

// JSON-RPC error codes the program answers with.
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;

// ErrConnClosed: every call, notification and write once the connection is
// closed, and every call still waiting when it closes.
inline const core::Error ErrConnClosed = core::NewSentinel("acp connection closed");

// RPCError is a JSON-RPC error object, sent or received. As a core::Error
// (ToError) its text is "acp rpc error (<code>): <message>" and
// core::As<RPCError> finds the record.
struct RPCError {
  int64_t code = 0;
  std::string message;
  Json data;  // null: left out

  std::string Text() const;
  core::Error ToError() const;
};

// A handler's answer to a request: a result (nullopt: the empty object) or
// an error.
using HandlerResult = std::expected<std::optional<Json>, RPCError>;

// Handler receives the agent's traffic. HandleNotification runs on the read
// thread, one at a time in arrival order; HandleRequest runs on worker
// threads, concurrently, and may block (on the operator) until ctx ends.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void HandleNotification(const core::Context& ctx, const std::string& method, const Json& params) = 0;
  virtual HandlerResult HandleRequest(const core::Context& ctx, const std::string& method, const Json& params) = 0;
};

class Conn {
 public:
  // inFd is read (the agent's output), outFd written (its input). handler
  // may be null: requests are then answered "method %q not handled" and
  // notifications dropped. Both must outlive the Conn.
  Conn(int inFd, int outFd, Handler* handler);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Close, then joins the read thread and every worker; the caller ends
  // the ctx given to Start first when handlers may still be blocked.
  ~Conn();

  // Start begins reading on the read thread, bound to ctx (the loop stops
  // once ctx ends; requests are served under ctx); returns at once. Once.
  void Start(const core::Context& ctx);

  // CallRaw sends a request with the next id (1, 2, ... as JSON numbers;
  // params null: none sent) and waits for its response: the `result` (null
  // when absent or null), or the response's error as RPCError::ToError,
  // ErrConnClosed when the connection closes first, ctx's error when ctx
  // ends first. No time-out of its own.
  core::Result<Json> CallRaw(const core::Context& ctx, const std::string& method, const Json& params) EXCLUDES(pendMu_);

  // Call is CallRaw decoding a non-null result into *target (when given);
  // "unmarshal result for <method>: %w" when it does not decode.
  template <class T>
  core::Result<void> Call(const core::Context& ctx, const std::string& method, const Json& params, T* target) {
    Json result = TRY(CallRaw(ctx, method, params));
    if (target == nullptr || result.is_null()) return {};
    if (auto ok = core::json::Decode(result, *target); !ok) {
      return core::Fail(core::Wrapf(ok.error(), "unmarshal result for {}: {}", method, ok.error().Text()));
    }
    return {};
  }

  // Notify writes a notification (no id); ErrConnClosed once closed, or the
  // write's error.
  core::Result<void> Notify(const std::string& method, const Json& params);

  // Close marks the connection closed, fails every waiting call with
  // ErrConnClosed and wakes the read thread and any blocked write. Safe to
  // call more than once and from any thread.
  void Close() EXCLUDES(pendMu_);

  bool Closed() const { return closed_.load(); }

 private:
  // A call's slot; its fields are read and written under pendMu_.
  struct Pending {
    std::optional<Json> response;  // the whole envelope
    bool closed = false;
  };
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  core::Result<void> writeLine(const Json& envelope) EXCLUDES(writeMu_);
  void readLoop(const core::Context& ctx);
  void dispatchLine(const core::Context& ctx, std::string_view line) EXCLUDES(pendMu_, workersMu_);
  void serveRequest(const core::Context& ctx, Json id, std::string method, Json params);
  void answer(const Json& id, const HandlerResult& result);

  // Constant after construction.
  const int inFd_;
  const int outFd_;
  Handler* const handler_;
  const int stopFd_;  // eventfd, readable once Close began

  std::atomic<bool> closed_{false};
  std::atomic<int64_t> nextId_{0};

  core::Mutex writeMu_;  // held for each whole-line write to outFd_

  core::Mutex pendMu_;
  core::CondVar pendCv_;
  std::map<std::string, std::shared_ptr<Pending>> pending_ GUARDED_BY(pendMu_);

  core::Mutex workersMu_;
  std::list<Worker> workers_ GUARDED_BY(workersMu_);
  size_t running_ GUARDED_BY(workersMu_) = 0;  // workers not yet finished

  std::jthread reader_;
};

namespace internal {
// normalizeIDKey: a JSON string id is "s:" + the string, any other id its
// compact JSON text; so the string "1" never matches our call 1.
std::string normalizeIDKey(const Json& id);
}  // namespace internal

}  // namespace acp
