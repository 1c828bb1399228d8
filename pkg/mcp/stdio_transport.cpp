#include "pkg/mcp/stdio_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "pkg/core/filepath.h"
#include "pkg/core/gotext.h"
#include "pkg/tools/agent_env.h"

namespace mcp {

namespace {

// childEnv is the scrubbed environment with the app's entries after it;
// where a name occurs twice only the later entry is kept.
std::vector<std::string> childEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> all = tools::WithoutTorvexTokens();
  for (const auto& [k, v] : extra) all.push_back(k + "=" + v);
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    std::string name = it->substr(0, it->find('='));
    if (seen.insert(name).second) out.push_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

bool readable(const pollfd& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

}  // namespace

core::Result<std::unique_ptr<StdioTransport>> NewStdioTransport(const core::Context& ctx, const std::string& command,
                                                                const std::vector<std::string>& args,
                                                                const std::map<std::string, std::string>& env,
                                                                const std::string& dir) {
  if (command.empty()) return core::Failf("command is required for stdio transport");
  platform::ProcessOptions opts;
  opts.argv.push_back(command);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = childEnv(env);
  opts.dir = dir;
  opts.stdinPipe = true;
  opts.discardStderr = true;
  opts.ownGroup = true;
  auto proc = platform::Process::Start(opts);
  if (!proc) {
    const auto* pipe = core::As<platform::PipeFailure>(proc.error());
    const char* what = pipe == nullptr      ? "failed to start mcp process"
                       : pipe->childFd == 0 ? "stdin pipe error"
                                            : "stdout pipe error";
    return core::Fail(core::WithPrefix(proc.error(), what));
  }

  std::unique_ptr<StdioTransport> t(new StdioTransport());
  t->proc_ = std::move(*proc);
  t->pid_ = t->proc_->Pid();
  // Writes wait in poll() against the caller's ctx instead of blocking on
  // a server that stopped reading.
  ::fcntl(t->proc_->StdinFd(), F_SETFL, ::fcntl(t->proc_->StdinFd(), F_GETFL) | O_NONBLOCK);
  t->stopFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!t->stopFd_) {
    return core::Failf("failed to start mcp process: eventfd: {}", core::filepath::ErrnoText(errno));
  }
  StdioTransport* self = t.get();
  t->reader_ = std::jthread([self, ctx] { self->readLoop(ctx); });
  return t;
}

StdioTransport::~StdioTransport() { (void)Close(); }

void StdioTransport::readLoop(const core::Context& ctx) {
  const int outFd = proc_->StdoutFd();
  const int doneFd = ctx.DoneFd();
  std::string buf;
  buf.reserve(64 << 10);
  char chunk[64 << 10];
  size_t scanned = 0;  // bytes of buf known to hold no line feed
  bool overflow = false;
  for (;;) {
    pollfd fds[3] = {{outFd, POLLIN, 0}, {stopFd_.get(), POLLIN, 0}, {doneFd, POLLIN, 0}};
    int n = ::poll(fds, doneFd >= 0 ? 3 : 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (readable(fds[1])) break;
    if (doneFd >= 0 && readable(fds[2])) {
      // The child is bound to ctx: it ends with it.
      proc_->Kill();
      break;
    }
    if (!readable(fds[0])) continue;
    ssize_t got = ::read(outFd, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    buf.append(chunk, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', scanned)) != std::string::npos; scanned = start) {
      if (nl - start > kMaxStdioLine) {
        overflow = true;
        break;
      }
      deliver(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
    }
    if (overflow) break;
    buf.erase(0, start);
    scanned = buf.size();
    if (buf.size() > kMaxStdioLine) {
      overflow = true;
      break;
    }
  }
  core::MutexLock lock(mu_);
  closed_ = true;
  closePendingLocked();
}

void StdioTransport::deliver(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = core::TrimSpace(line);
  if (line.empty()) return;
  auto msg = ParseMessage(line);
  if (!msg) return undecodable(line, msg.error());
  // The server's own requests and notifications are never answered, and
  // never taken for the answer of a call that shares their id.
  if (msg->hasMethod || !msg->hasId) return;
  std::string key = IDText(msg->response.id);
  core::MutexLock lock(mu_);
  auto it = pending_.find(key);
  if (it == pending_.end()) return;
  it->second->value = std::move(msg->response);
  pending_.erase(it);
  cv_.NotifyAll();
}

void StdioTransport::undecodable(std::string_view line, const core::Error& cause) {
  auto id = UnreadableAnswerID(line);
  if (!id) return;
  const core::Error failure = core::WithPrefix(cause, "failed to decode response");
  core::MutexLock lock(mu_);
  if (!id->empty()) {
    auto it = pending_.find(IDText(*id));
    if (it == pending_.end()) return;
    it->second->failure = failure;
    pending_.erase(it);
  } else {
    // Whichever call it answered, it never will: every call that waits
    // fails, rather than one of them waiting out its deadline.
    for (auto& [key, slot] : pending_) slot->failure = failure;
    pending_.clear();
  }
  cv_.NotifyAll();
}

void StdioTransport::closePendingLocked() {
  for (auto& [id, slot] : pending_) slot->closed = true;
  pending_.clear();
  cv_.NotifyAll();
}

core::Result<void> StdioTransport::writeLine(const core::Context& ctx, const std::string& line) {
  core::MutexLock wlock(writeMu_);
  const int fd = proc_->StdinFd();
  if (fd < 0) return core::Fail(ErrTransportClosed);
  const int doneFd = ctx.DoneFd();
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return core::Failf("write |1: {}", core::filepath::ErrnoText(errno));
    pollfd fds[3] = {{fd, POLLOUT, 0}, {stopFd_.get(), POLLIN, 0}, {doneFd, POLLIN, 0}};
    ::poll(fds, doneFd >= 0 ? 3 : 2, -1);
    std::optional<core::Error> stop;
    if (readable(fds[1])) stop = ErrTransportClosed;
    if (!stop && doneFd >= 0 && readable(fds[2])) stop = ctx.Err().value_or(core::ErrCanceled);
    if (stop) {
      if (off > 0) {
        core::MutexLock lock(mu_);
        closed_ = true;
        closePendingLocked();
      }
      return core::Fail(*stop);
    }
  }
  return {};
}

core::Result<JSONRPCResponse> StdioTransport::Send(const core::Context& ctx, JSONRPCRequest req) {
  auto slot = std::make_shared<Slot>();
  std::string key;
  {
    core::MutexLock lock(mu_);
    if (closed_) return core::Fail(ErrTransportClosed);
    if (req.id.empty()) req.id.text = std::to_string(++seq_);
    req.jsonrpc = "2.0";
    key = IDText(req.id);
    pending_[key] = slot;
  }
  auto forget = [&] {
    core::MutexLock lock(mu_);
    auto it = pending_.find(key);
    if (it != pending_.end() && it->second == slot) pending_.erase(it);
  };
  if (auto w = writeLine(ctx, EncodeRequest(req) + "\n"); !w) {
    forget();
    return core::Fail(core::WithPrefix(w.error(), "failed to write to mcp stdin"));
  }
  core::UniqueLock lock(mu_);
  core::Result<void> waited;
  while (!slot->value && !slot->failure && !slot->closed) {
    waited = core::Wait(ctx, cv_, lock);
    if (!waited) break;
  }
  if (slot->failure) return core::Fail(*slot->failure);
  if (!slot->value && slot->closed) return core::Fail(ErrTransportClosed);
  if (!slot->value) {
    lock.Unlock();
    forget();
    return core::Fail(waited.error());
  }
  JSONRPCResponse res = std::move(*slot->value);
  if (res.error) return core::Fail(AsError(*res.error));
  return res;
}

core::Result<void> StdioTransport::Notify(const core::Context& ctx, JSONRPCNotification n) {
  {
    core::MutexLock lock(mu_);
    if (closed_) return core::Fail(ErrTransportClosed);
  }
  n.jsonrpc = "2.0";
  std::string line = EncodeNotification(n) + "\n";
  {
    core::MutexLock lock(mu_);
    if (closed_) return core::Fail(ErrTransportClosed);
  }
  return writeLine(ctx, line);
}

core::Result<void> StdioTransport::Close() {
  {
    core::MutexLock lock(mu_);
    if (closing_) return {};
    closing_ = true;
    closed_ = true;
    closePendingLocked();
  }
  uint64_t one = 1;
  if (stopFd_) [[maybe_unused]]
    auto n = ::write(stopFd_.get(), &one, sizeof one);
  {
    core::MutexLock wlock(writeMu_);
    proc_->CloseStdin();
  }
  // The whole group goes: a launcher's children with it.
  proc_->Kill();
  if (reader_.joinable()) reader_.join();
  proc_->CloseStdout();
  // SIGKILL cannot be ignored, so the reap is prompt.
  (void)proc_->Wait(core::Context::Background());
  stopFd_.reset();
  return {};
}

}  // namespace mcp
