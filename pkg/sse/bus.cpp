#include "pkg/sse/bus.h"

#include <algorithm>
#include <mutex>

#include "pkg/sse/fanout.h"
#include "pkg/sse/stream.h"

namespace sse {

namespace {
// "run:" and the digits of the largest sequence number, quoted.
constexpr size_t kCursorBytes = 32;
}  // namespace

const std::string& EncodedFrame::Bytes() const {
  std::call_once(once_, [this] { bytes_ = EncodeFrame(*frame_); });
  return bytes_;
}

Bus::Bus(size_t ringSize, size_t ringBytes)
    : ringSize_(std::max<size_t>(ringSize, 1)), ringBytes_(ringBytes), fanout_(std::make_unique<Fanout>(*this)) {
  ring_.resize(ringSize_);
}

FramePtr Bus::dropOldest() {
  Retained& oldest = ring_[ringHead_];
  ringHeld_ -= oldest.bytes;
  FramePtr frame = std::move(oldest.frame);
  oldest = {};
  ringHead_ = (ringHead_ + 1) % ringSize_;
  --ringCount_;
  return frame;
}

Bus::~Bus() = default;

void Bus::Broadcast(models::ServerFrame frame) {
  // Allocated and measured before the lock; nobody else sees it until it
  // is stamped. The cursor it gets is counted as one of the largest.
  auto owned = std::make_shared<models::ServerFrame>(std::move(frame));
  const size_t bytes = core::json::internal::WireSizeHint(*owned) + kCursorBytes;
  // Encoded later, outside the lock, by the first stream that sends it.
  auto encoded = std::make_shared<const EncodedFrame>(owned);
  // The frames that leave the ring are freed after the lock is released:
  // as a rule one, more when a large frame pushes several out.
  FramePtr evicted;
  std::vector<FramePtr> evictedMore;
  core::WriterLock lock(mu_);
  int64_t n = seq_.load(std::memory_order_relaxed) + 1;
  owned->cursor = FormatCursor(n);
  seq_.store(n, std::memory_order_release);
  FramePtr shared = std::move(owned);

  if (ringCount_ == ringSize_) evicted = dropOldest();
  ring_[(ringHead_ + ringCount_) % ringSize_] = {n, shared, bytes, encoded};
  ++ringCount_;
  ringHeld_ += bytes;
  while (ringHeld_ > ringBytes_ && ringCount_ > 1) {
    (evicted ? evictedMore.emplace_back() : evicted) = dropOldest();
  }

  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    if (it->second->TryOffer(encoded, bytes) == Subscriber::Offer::kQueued) {
      ++it;
      continue;
    }
    it->second->Close();
    it = subscribers_.erase(it);
  }
}

void Bus::BroadcastRuntimeEvent(models::RuntimeEvent event) {
  models::ServerFrame frame;
  frame.kind = "runtime";
  frame.threadId = event.threadId;
  frame.event = std::move(event);
  Broadcast(std::move(frame));
}

core::Result<Subscription> Bus::Subscribe(std::string_view since) {
  // The empty text is no cursor either: no replay.
  std::optional<int64_t> after = ParseCursor(since);
  const bool replay = after.has_value();
  const int64_t afterSeq = after.value_or(0);
  Subscription sub;
  core::WriterLock lock(mu_);
  int64_t id = subSeq_.load(std::memory_order_relaxed) + 1;
  sub.subscriber = TRY(Subscriber::Create(id));
  subSeq_.store(id, std::memory_order_relaxed);
  subscribers_.emplace(id, sub.subscriber);
  int64_t current = seq_.load(std::memory_order_relaxed);
  sub.cursor = FormatCursor(current);
  if (replay && afterSeq < current) {
    // Oldest first: from ringHead_ round.
    for (size_t i = 0; i < ringCount_; ++i) {
      Retained& r = ring_[(ringHead_ + i) % ringSize_];
      if (r.seq <= afterSeq) continue;
      sub.replay.push_back(r.frame);
      // Shared with the replays still holding it; encoded later, outside
      // the lock, by whichever stream asks first.
      std::shared_ptr<const EncodedFrame> encoded = r.encoded.lock();
      if (!encoded) {
        encoded = std::make_shared<const EncodedFrame>(r.frame);
        r.encoded = encoded;
      }
      sub.encoded.push_back(std::move(encoded));
    }
  }
  return sub;
}

void Bus::Unsubscribe(const Subscriber& subscriber) {
  core::WriterLock lock(mu_);
  auto it = subscribers_.find(subscriber.ID());
  if (it == subscribers_.end() || it->second.get() != &subscriber) return;
  it->second->Close();
  subscribers_.erase(it);
}

size_t Bus::SubscriberCount() const {
  core::ReaderLock lock(mu_);
  return subscribers_.size();
}

std::string Bus::CurrentCursor() const { return FormatCursor(seq_.load(std::memory_order_acquire)); }

}  // namespace sse
