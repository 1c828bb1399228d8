#include "pkg/acp/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace acp {

std::string RPCError::Text() const { return fmt::format("acp rpc error ({}): {}", code, message); }

core::Error RPCError::ToError() const { return core::WithDetail(Text(), *this); }

namespace internal {
std::string normalizeIDKey(const Json& id) {
  if (id.is_string()) return "s:" + id.get<std::string>();
  return id.dump();
}
}  // namespace internal

Conn::Conn(int inFd, int outFd, Handler* handler)
    : inFd_(inFd), outFd_(outFd), handler_(handler), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (outFd_ >= 0) {
    int flags = ::fcntl(outFd_, F_GETFL);
    if (flags >= 0) ::fcntl(outFd_, F_SETFL, flags | O_NONBLOCK);
  }
}

Conn::~Conn() {
  Close();
  if (reader_.joinable()) reader_.join();
  std::list<Worker> workers;
  {
    core::MutexLock lock(workersMu_);
    workers.swap(workers_);
  }
  workers.clear();  // joins
  if (stopFd_ >= 0) ::close(stopFd_);
}

void Conn::Start(const core::Context& ctx) {
  reader_ = std::jthread([this, ctx] { readLoop(ctx); });
}

void Conn::Close() {
  if (closed_.exchange(true)) return;
  {
    core::MutexLock lock(pendMu_);
    for (auto& [key, p] : pending_) p->closed = true;
    pending_.clear();
  }
  pendCv_.NotifyAll();
  uint64_t one = 1;
  if (stopFd_ >= 0) [[maybe_unused]]
    auto n = ::write(stopFd_, &one, sizeof one);
}

core::Result<void> Conn::writeLine(const Json& envelope) {
  std::string line = core::json::ToWire(envelope);
  line.push_back('\n');
  core::MutexLock lock(writeMu_);
  if (closed_.load()) return core::Fail(ErrConnClosed);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(outFd_, line.data() + off, line.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The agent is not reading: wait for room, or for Close.
      pollfd fds[2] = {{outFd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return core::Failf("write: {}", std::strerror(errno));
      if ((fds[1].revents & POLLIN) != 0) return core::Fail(ErrConnClosed);
      continue;
    }
    return core::Failf("write: {}", std::strerror(n < 0 ? errno : EIO));
  }
  return {};
}

core::Result<Json> Conn::CallRaw(const core::Context& ctx, const std::string& method, const Json& params) {
  if (closed_.load()) return core::Fail(ErrConnClosed);
  int64_t id = nextId_.fetch_add(1) + 1;
  std::string key = std::to_string(id);
  auto slot = std::make_shared<Pending>();
  {
    core::MutexLock lock(pendMu_);
    if (closed_.load()) return core::Fail(ErrConnClosed);
    pending_[key] = slot;
  }
  auto forget = [&] {
    core::MutexLock lock(pendMu_);
    pending_.erase(key);
  };
  Json env = Json::object();
  env["jsonrpc"] = "2.0";
  env["id"] = id;
  env["method"] = method;
  if (!params.is_null()) env["params"] = params;
  if (auto w = writeLine(env); !w) {
    forget();
    return core::Fail(w.error());
  }
  core::UniqueLock lock(pendMu_);
  core::Result<void> waited;
  while (!slot->response && !slot->closed) {
    waited = core::Wait(ctx, pendCv_, lock);
    if (!waited) break;
  }
  if (!slot->response && !slot->closed) {
    pending_.erase(key);
    return core::Fail(waited.error());
  }
  if (!slot->response) return core::Fail(ErrConnClosed);
  Json resp = std::move(*slot->response);
  lock.Unlock();
  if (auto e = resp.find("error"); e != resp.end() && !e->is_null()) {
    RPCError rpc;
    if (e->is_object()) {
      if (auto c = e->find("code"); c != e->end() && c->is_number_integer()) rpc.code = c->get<int64_t>();
      if (auto m = e->find("message"); m != e->end() && m->is_string()) rpc.message = m->get<std::string>();
      if (auto d = e->find("data"); d != e->end()) rpc.data = *d;
    }
    return core::Fail(rpc.ToError());
  }
  if (auto r = resp.find("result"); r != resp.end()) return *r;
  return Json();
}

core::Result<void> Conn::Notify(const std::string& method, const Json& params) {
  if (closed_.load()) return core::Fail(ErrConnClosed);
  Json env = Json::object();
  env["jsonrpc"] = "2.0";
  env["method"] = method;
  if (!params.is_null()) env["params"] = params;
  return writeLine(env);
}

void Conn::readLoop(const core::Context& ctx) {
  std::string buf;
  std::vector<char> chunk(64 * 1024);
  int doneFd = ctx.DoneFd();
  bool ok = true;
  while (ok) {
    pollfd fds[3] = {{inFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}, {doneFd, POLLIN, 0}};
    int n = ::poll(fds, doneFd >= 0 ? 3 : 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[1].revents & POLLIN) != 0 || ctx.Done()) break;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t got = ::read(inFd_, chunk.data(), chunk.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    buf.append(chunk.data(), static_cast<size_t>(got));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buf.data() + start, nl - start);
      if (line.size() > kMaxLine) {
        ok = false;
        break;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (ctx.Done()) {
        ok = false;
        break;
      }
      dispatchLine(ctx, line);
    }
    buf.erase(0, start);
    if (buf.size() > kMaxLine) ok = false;
  }
  Close();
}

void Conn::dispatchLine(const core::Context& ctx, std::string_view line) {
  if (line.empty()) return;
  auto parsed = core::json::Parse(line);
  if (!parsed || !parsed->is_object()) return;
  Json& env = *parsed;
  auto m = env.find("method");
  bool hasMethod = m != env.end() && m->is_string();
  // A present id makes a request, even a null one: the agent gets its
  // answer with that same id. A response with a null id matches no call.
  auto i = env.find("id");
  bool hasId = i != env.end();
  if (!hasMethod) {
    if (!hasId) return;
    std::string key = internal::normalizeIDKey(*i);
    {
      core::MutexLock lock(pendMu_);
      auto it = pending_.find(key);
      if (it == pending_.end()) return;
      it->second->response = std::move(env);
      pending_.erase(it);
    }
    pendCv_.NotifyAll();
    return;
  }
  std::string method = m->get<std::string>();
  Json params;
  if (auto p = env.find("params"); p != env.end()) params = *p;
  if (!hasId) {
    if (handler_ != nullptr) handler_->HandleNotification(ctx, method, params);
    return;
  }
  Json id = *i;
  std::list<Worker> finished;
  bool busy = false;
  {
    core::MutexLock lock(workersMu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->finished->load()) finished.splice(finished.end(), workers_, it);
      it = next;
    }
    if (running_ >= kMaxRequestWorkers) {
      busy = true;
    } else {
      ++running_;
      auto flag = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back(
          Worker{std::jthread([this, ctx, id, method = std::move(method), params = std::move(params), flag]() mutable {
                   serveRequest(ctx, std::move(id), std::move(method), std::move(params));
                   {
                     core::MutexLock l(workersMu_);
                     --running_;
                   }
                   flag->store(true);
                 }),
                 flag});
    }
  }
  finished.clear();  // joins threads that have already returned, outside the lock
  if (busy) answer(id, std::unexpected(RPCError{kInternalError, "too many concurrent requests", Json()}));
}

void Conn::serveRequest(const core::Context& ctx, Json id, std::string method, Json params) {
  if (handler_ == nullptr) {
    answer(id, std::unexpected(
                   RPCError{kMethodNotFound, fmt::format("method {} not handled", core::Quote(method)), Json()}));
    return;
  }
  answer(id, handler_->HandleRequest(ctx, method, params));
}

void Conn::answer(const Json& id, const HandlerResult& result) {
  Json env = Json::object();
  env["jsonrpc"] = "2.0";
  env["id"] = id;
  if (result) {
    env["result"] = result->has_value() ? **result : Json::object();
  } else {
    Json err = Json::object();
    err["code"] = result.error().code;
    err["message"] = result.error().message;
    if (!result.error().data.is_null()) err["data"] = result.error().data;
    env["error"] = std::move(err);
  }
  // The agent may be gone; nobody waits for this answer's fate.
  [[maybe_unused]] auto ignored = writeLine(env);
}

}  // namespace acp
