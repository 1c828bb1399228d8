#include "pkg/core/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <queue>
#include <thread>
#include <vector>

#include "pkg/core/unique_fd.h"

namespace core {
namespace internal {

// CancelCore is the cancellable heart shared by a context and the value
// contexts derived from it.
struct CancelCore : std::enable_shared_from_this<CancelCore> {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<CancelCore> parentKeepAlive;  // keeps the parent's callback registry alive

  Mutex mu;
  std::optional<Error> err GUARDED_BY(mu);
  UniqueFd fd GUARDED_BY(mu);  // eventfd made on first DoneFd()

  // Propagation from the parent; destroyed (deregistered) with this core,
  // before fd: declared after it, so a parent's cancel running meanwhile
  // never writes to a closed descriptor.
  std::optional<std::stop_callback<std::function<void()>>> fromParent;

  void Cancel(const Error& why) {
    {
      MutexLock lock(mu);
      if (err) return;
      err = why;
      if (fd) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd.get(), &one, sizeof one);
      }
    }
    source.request_stop();
  }
  std::optional<Error> Err() {
    MutexLock lock(mu);
    return err;
  }
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelCore> core;  // nearest cancellable ancestor (or self); null: never done
  bool hasValue = false;
  std::string key;
  std::any value;
};

// One process-wide timer thread ends contexts at their deadlines.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }
  void Add(Clock::time_point when, std::weak_ptr<CancelCore> core) {
    {
      MutexLock lock(mu_);
      heap_.push(Entry{when, std::move(core)});
    }
    cv_.NotifyOne();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<CancelCore> core;
    bool operator>(const Entry& o) const { return when > o.when; }
  };
  DeadlineTimer() : thread_([this](std::stop_token st) { run(st); }) {}
  void run(std::stop_token st) {
    UniqueLock lock(mu_);
    while (!st.stop_requested()) {
      if (heap_.empty()) {
        cv_.Wait(lock, st);
        continue;
      }
      auto when = heap_.top().when;
      if (Clock::now() < when) {
        bool late = false;
        cv_.WaitUntil(lock, st, when, &late);
        continue;
      }
      auto core = heap_.top().core.lock();
      heap_.pop();
      if (core) {
        lock.Unlock();  // never call out under the lock
        core->Cancel(ErrDeadlineExceeded);
        core.reset();
        lock.Lock();
      }
    }
  }
  Mutex mu_;
  CondVar cv_;  // signalled when an entry is added
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_ GUARDED_BY(mu_);
  std::jthread thread_;
};

}  // namespace internal

using internal::CancelCore;
using internal::ContextNode;

Context::Context() : node_(std::make_shared<const ContextNode>()) {}

std::optional<Error> Context::Err() const {
  if (!node_->core) return std::nullopt;
  return node_->core->Err();
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!node_->core) return std::nullopt;
  return node_->core->deadline;
}

std::stop_token Context::StopToken() const {
  if (!node_->core) return {};
  return node_->core->source.get_token();
}

int Context::DoneFd() const {
  if (!node_->core) return -1;
  auto& c = *node_->core;
  MutexLock lock(c.mu);
  if (!c.fd) {
    c.fd.reset(::eventfd(c.err ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK));
  }
  return c.fd.get();
}

const std::any* Context::findValue(std::string_view key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->hasValue && n->key == key) return &n->value;
  }
  return nullptr;
}

Result<void> Context::Sleep(std::chrono::nanoseconds d) const {
  Mutex mu;
  CondVar cv;
  UniqueLock lock(mu);
  const auto until = Clock::now() + d;
  for (;;) {
    auto r = WaitUntil(*this, cv, lock, until);
    if (r) continue;  // nobody notifies: a spurious wake-up
    if (core::Is(r.error(), ErrDeadlineExceeded) && !Done()) return {};
    return r;
  }
}

Result<void> Wait(const Context& ctx, CondVar& cv, UniqueLock& lock) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (cv.Wait(lock, ctx.StopToken())) return {};
  if (auto err = ctx.Err()) return Fail(*err);
  return Fail(ErrCanceled);
}

Result<void> WaitUntil(const Context& ctx, CondVar& cv, UniqueLock& lock, Clock::time_point until) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (Clock::now() >= until) return Fail(ErrDeadlineExceeded);
  bool late = false;
  const bool live = cv.WaitUntil(lock, ctx.StopToken(), until, &late);
  if (!live) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(ErrCanceled);
  }
  if (late) return Fail(ErrDeadlineExceeded);
  return {};
}

namespace internal {
struct ContextAccess {
  static const std::shared_ptr<const ContextNode>& Node(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<const ContextNode> n) { return Context(std::move(n)); }
};
}  // namespace internal

namespace {

using internal::ContextAccess;

std::pair<Context, CancelFunc> derive(const Context& parent, std::optional<Clock::time_point> deadline,
                                      bool ownDeadline) {
  const auto& parentNode = ContextAccess::Node(parent);
  auto core = std::make_shared<CancelCore>();
  core->deadline = deadline;
  if (const auto& pc = parentNode->core) {
    core->parentKeepAlive = pc;
    std::weak_ptr<CancelCore> weak = core;
    std::weak_ptr<CancelCore> weakParent = pc;
    // Registering on a token that is already stopped runs the callback here,
    // which cancels the child at once with the parent's error.
    core->fromParent.emplace(pc->source.get_token(), std::function<void()>([weak, weakParent] {
                               auto child = weak.lock();
                               auto p = weakParent.lock();
                               if (!child || !p) return;
                               auto e = p->Err();
                               child->Cancel(e ? *e : ErrCanceled);
                             }));
  }
  auto node = std::make_shared<ContextNode>();
  node->parent = parentNode;
  node->core = core;
  if (deadline && ownDeadline) {
    if (Clock::now() >= *deadline) {
      core->Cancel(ErrDeadlineExceeded);
    } else {
      internal::DeadlineTimer::Get().Add(*deadline, core);
    }
  }
  std::weak_ptr<CancelCore> weak = core;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrCanceled);
  };
  return {ContextAccess::Make(std::move(node)), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return derive(parent, parent.Deadline(), false); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto pd = parent.Deadline();
  if (pd && *pd <= deadline) return derive(parent, pd, false);  // the parent ends first anyway
  return derive(parent, deadline, true);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  const auto& parentNode = ContextAccess::Node(parent);
  auto node = std::make_shared<ContextNode>();
  node->parent = parentNode;
  node->core = parentNode->core;
  node->hasValue = true;
  node->key = std::move(key);
  node->value = std::move(value);
  return ContextAccess::Make(std::move(node));
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextAccess::Node(parent);
  return ContextAccess::Make(std::move(node));
}

}  // namespace core
