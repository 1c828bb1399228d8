#pragma once
// StdioTransport runs an MCP server as a child process and exchanges one
// compact JSON object per line over its standard input and output. Its
// standard error goes to /dev/null.
//
// The child runs in a process group of its own with the scrubbed agent
// environment (this process's, less the program's own token variables)
// followed by the app's variables, which win. Close kills the whole group,
// so launchers such as npx take their children with them, and reaps the
// child. A reader thread, owned and joined by the transport, routes each
// answer to its caller by id; lines that are the server's own requests or
// notifications, or answers to no pending id, are dropped and never
// answered, and so are lines that are no JSON object at all (a server's
// log line). An answer that cannot be read (nested deeper than the JSON
// reader takes, a member of the wrong type, broken JSON) fails its call at
// once with "failed to decode response: %w"; when not even its id can be
// read, every call then waiting fails so.
//
// Thread-safe: any number of Send and Notify at once (writes are
// serialised, so lines never interleave); Close may race with them.

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/mutex.h"
#include "pkg/core/unique_fd.h"
#include "pkg/mcp/transport.h"
#include "pkg/platform/process.h"

namespace mcp {

// The longest line read from a server, without its line feed; a longer one
// ends the transport (pending calls fail with ErrTransportClosed).
inline constexpr size_t kMaxStdioLine = 10u << 20;

class StdioTransport final : public Transport {
 public:
  ~StdioTransport() override;  // Close

  core::Result<void> Close() override EXCLUDES(mu_, writeMu_);
  core::Result<void> Notify(const core::Context& ctx, JSONRPCNotification n) override EXCLUDES(mu_, writeMu_);
  core::Result<JSONRPCResponse> Send(const core::Context& ctx, JSONRPCRequest req) override EXCLUDES(mu_, writeMu_);

  // The child's pid, which is also its process group's id.
  pid_t Pid() const { return pid_; }

 private:
  friend core::Result<std::unique_ptr<StdioTransport>> NewStdioTransport(const core::Context& ctx,
                                                                         const std::string& command,
                                                                         const std::vector<std::string>& args,
                                                                         const std::map<std::string, std::string>& env,
                                                                         const std::string& dir);

  struct Slot {
    std::optional<JSONRPCResponse> value;
    std::optional<core::Error> failure;  // its answer came and could not be read
    bool closed = false;
  };

  StdioTransport() = default;
  void readLoop(const core::Context& ctx) EXCLUDES(mu_);
  void deliver(std::string_view line) EXCLUDES(mu_);
  // undecodable fails the call a line that ParseMessage refused was meant
  // to answer, or every waiting call when its id cannot be read.
  void undecodable(std::string_view line, const core::Error& cause) EXCLUDES(mu_);
  void closePendingLocked() REQUIRES(mu_);
  // writeLine writes one whole line, or fails; a line cut short by ctx
  // closes the transport, because the server would read it joined with the
  // next one.
  core::Result<void> writeLine(const core::Context& ctx, const std::string& line) EXCLUDES(mu_, writeMu_);

  // Constant after start.
  std::unique_ptr<platform::Process> proc_;
  pid_t pid_ = -1;
  core::UniqueFd stopFd_;  // eventfd: readable once Close began

  core::Mutex writeMu_;  // serialises writes to the child's stdin and its closing

  // A Slot's fields are read and written under mu_.
  core::Mutex mu_ ACQUIRED_AFTER(writeMu_);
  core::CondVar cv_;
  std::map<std::string, std::shared_ptr<Slot>> pending_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;  // Close began

  std::atomic<uint64_t> seq_{0};
  std::jthread reader_;
};

// NewStdioTransport starts command with args in dir ("" keeps ours), bound
// to ctx: when ctx ends the child's group is killed and the transport
// closes. Errors: "command is required for stdio transport"; "failed to
// start mcp process: %w" (the program is missing, the folder is unusable,
// the spawn failed).
core::Result<std::unique_ptr<StdioTransport>> NewStdioTransport(const core::Context& ctx, const std::string& command,
                                                                const std::vector<std::string>& args,
                                                                const std::map<std::string, std::string>& env,
                                                                const std::string& dir);

}  // namespace mcp
