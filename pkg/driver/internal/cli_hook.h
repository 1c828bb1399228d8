#pragma once
// The per-turn approval hook of the agent command-line driver: a listener
// on 127.0.0.1 at a port the system picks, answering only POST /hook with
// the turn's secret, and a private folder (0700) holding the hook script,
// the header file that carries the secret to curl (0600) and the settings
// file that installs the script. The destructor takes everything down:
// pending approvals end, the listener closes, the folder goes.
//
// A tool use passes unasked only where the risk policy lets it (a read-only
// tool of a bot in auto mode, nothing stop-listed) and, besides, its
// `file_path`, `path`, `notebook_path` or Glob pattern stays inside the
// workspace (links resolved); a read elsewhere asks like any other use.
//
// Each hook request runs on a connection thread of the listener and may
// wait for the operator; the owner (the turn) must outlive nothing of it.

#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/approvals/broker.h"
#include "pkg/core/context.h"
#include "pkg/core/json.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/models/models.h"
#include "pkg/platform/http.h"
#include "pkg/sse/bus.h"
#include "pkg/workspace/folder.h"

namespace driver::internal {

class ApprovalHook {
 public:
  // Prepare makes the hook for one turn of bot in thread; ctx is the
  // turn's (every approval wait ends with it). Errors are the driver's
  // preparation texts. bus and broker may be null.
  static core::Result<std::unique_ptr<ApprovalHook>> Prepare(const core::Context& ctx, const models::Bot& bot,
                                                             const models::Thread& thread, sse::Bus* bus,
                                                             approvals::Broker* broker);
  ~ApprovalHook();
  ApprovalHook(const ApprovalHook&) = delete;
  ApprovalHook& operator=(const ApprovalHook&) = delete;

  const std::string& SettingsPath() const { return settingsPath_; }

  // SettleWrites announces each file that the program was allowed to write
  // (Write, Edit, MultiEdit, NotebookEdit inside the workspace) and that
  // has changed on disk since the approval, as "agent.file.edited" with
  // the approving request's id; each once. The program writes after the
  // hook answers, so the turn calls this as the program's output arrives
  // and once more after it exited. A use that wrote nothing (a failed
  // edit) is never announced. Thread-safe.
  void SettleWrites() EXCLUDES(writesMu_);

  // FileStamp is what tells that a file changed: its identity, size and
  // change times, or that it does not exist.
  struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool operator==(const FileStamp&) const = default;
  };

 private:
  ApprovalHook() = default;
  void handle(platform::http::ResponseWriter& w, platform::http::Request& r);
  // expectWrite remembers an allowed file write of the program.
  void expectWrite(const std::string& toolName, const core::json::Json& toolInput, const std::string& requestId)
      EXCLUDES(writesMu_);

  struct ExpectedWrite {
    std::string path;  // resolved
    std::string rel;   // relative to the workspace
    std::string requestId;
    FileStamp before;
  };

  models::Bot bot_;
  // The turn's folder, held open: where the program's reads and writes
  // are told inside from outside.
  workspace::Folder root_;
  models::Thread thread_;
  std::string threadId_;
  sse::Bus* bus_ = nullptr;
  approvals::Broker* broker_ = nullptr;
  std::string secret_;
  std::string dir_;
  std::string settingsPath_;
  // The turn's context, ended by the destructor before the listener closes.
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::unique_ptr<platform::http::Server> server_;
  std::jthread serving_;
  core::Mutex writesMu_;
  std::vector<ExpectedWrite> writes_ GUARDED_BY(writesMu_);
};

}  // namespace driver::internal
