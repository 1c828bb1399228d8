#include "pkg/sse/fanout.h"

#include <map>
#include <utility>

#include "pkg/sse/bus.h"

namespace sse {

struct Fanout::Shared {
  std::atomic<size_t> held{0};
  std::atomic<int64_t> graceMs{std::chrono::milliseconds(kEndingGrace).count()};
  std::atomic<int64_t> stallMs{std::chrono::milliseconds(kStallTimeout).count()};

  core::Mutex mu;                     // taken before the bus's lock
  Bus* bus GUARDED_BY(mu) = nullptr;  // null once the fan-out is gone
  // The subscribers of the streams not yet over, to end when the bus goes.
  std::map<int64_t, std::weak_ptr<Subscriber>> live GUARDED_BY(mu);

  // End lets go of a stream that is over: it is unsubscribed (while there
  // is a bus) and its place given back.
  void End(const Subscriber& sub) EXCLUDES(mu) {
    {
      core::MutexLock lock(mu);
      if (bus != nullptr) bus->Unsubscribe(sub);
      live.erase(sub.ID());
    }
    held.fetch_sub(1, std::memory_order_relaxed);
  }
};

namespace {

using platform::http::OutPiece;
using platform::http::StreamFeed;

// Feed is one stream's body: its replay, then its subscriber's queue.
class Feed final : public StreamFeed {
 public:
  Feed(std::shared_ptr<Fanout::Shared> shared, std::vector<EncodedPtr> replay, std::shared_ptr<Subscriber> sub)
      : shared_(std::move(shared)), replay_(std::move(replay)), sub_(std::move(sub)) {}

  Pulled Pull(std::vector<OutPiece>& out) override {
    if (!replay_.empty()) {
      for (auto& f : replay_) {
        std::string_view bytes = f->Bytes();
        out.push_back(OutPiece::Shared(std::move(f), bytes));
      }
      replay_.clear();
      return Pulled::kBacklog;
    }
    waiting_.clear();
    switch (sub_->TryReceiveEncoded(waiting_)) {
      case Subscriber::Status::kEmpty:
        return Pulled::kEmpty;
      case Subscriber::Status::kClosed:
        return Pulled::kEnd;
      case Subscriber::Status::kFrame:
        break;
    }
    for (auto& f : waiting_) {
      std::string_view bytes = f->Bytes();
      out.push_back(OutPiece::Shared(std::move(f), bytes));
    }
    return Pulled::kLive;
  }

  bool Ending() override { return sub_->Closed(); }
  int WakeFd() const override { return sub_->WakeFd(); }
  void Over() override { shared_->End(*sub_); }
  void KeepingUp(bool yes) override { sub_->KeepingUp(yes); }

  Limits LimitsOf() const override {
    Limits l;
    l.stall = std::chrono::milliseconds(shared_->stallMs.load(std::memory_order_relaxed));
    l.grace = std::chrono::milliseconds(shared_->graceMs.load(std::memory_order_relaxed));
    l.liveAtMost = Fanout::kMaxQueuedBytes;
    return l;
  }

 private:
  const std::shared_ptr<Fanout::Shared> shared_;
  std::vector<EncodedPtr> replay_;
  const std::shared_ptr<Subscriber> sub_;
  std::vector<EncodedPtr> waiting_;  // scratch kept between pulls
};

}  // namespace

Fanout::Fanout(Bus& bus) : shared_(std::make_shared<Shared>()) {
  core::MutexLock lock(shared_->mu);
  shared_->bus = &bus;
}

Fanout::~Fanout() {
  // Each stream's queue closes: its connection sends what is left and the
  // end, and lets go of it without the bus.
  core::MutexLock lock(shared_->mu);
  Bus* bus = std::exchange(shared_->bus, nullptr);
  for (auto& [id, weak] : shared_->live) {
    if (auto sub = weak.lock()) bus->Unsubscribe(*sub);
  }
  shared_->live.clear();
}

bool Fanout::Reserve() {
  size_t held = shared_->held.load(std::memory_order_relaxed);
  do {
    if (held >= kMaxStreams) return false;
  } while (!shared_->held.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  return true;
}

void Fanout::Release() { shared_->held.fetch_sub(1, std::memory_order_relaxed); }

size_t Fanout::Held() const { return shared_->held.load(std::memory_order_relaxed); }

void Fanout::SetEndingGraceForTest(std::chrono::milliseconds grace) {
  shared_->graceMs.store(grace.count(), std::memory_order_relaxed);
}

void Fanout::SetStallTimeout(std::chrono::milliseconds stall) {
  shared_->stallMs.store(stall.count(), std::memory_order_relaxed);
}

bool Fanout::Stream(platform::http::ResponseWriter& w, std::vector<EncodedPtr> replay,
                    std::shared_ptr<Subscriber> subscriber) {
  {
    core::MutexLock lock(shared_->mu);
    shared_->live.emplace(subscriber->ID(), subscriber);
  }
  if (w.Stream(std::make_shared<Feed>(shared_, std::move(replay), subscriber))) return true;
  core::MutexLock lock(shared_->mu);
  shared_->live.erase(subscriber->ID());
  return false;
}

}  // namespace sse
