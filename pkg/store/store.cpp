#include "pkg/store/store.h"

#include <algorithm>
#include <iterator>

namespace store {
namespace {

core::Error botNotFound(std::string_view id) { return core::Wrapf(ErrNotFound, "{}: bot {}", ErrNotFound.Text(), id); }
core::Error threadNotFound(std::string_view id) {
  return core::Wrapf(ErrNotFound, "{}: thread {}", ErrNotFound.Text(), id);
}

// saveRecordLocked is the one rule of SaveBot and SaveThread: a stored
// record's creation time wins over the caller's, a new record keeps its own
// or gets now, and every save moves updatedAt. A stored record keeps its
// place in creation order.
template <class T, bool kShared>
void saveRecordLocked(ByCreation<T, kShared>& records, T copy) {
  core::Time now = core::Time::Now();
  copy.updatedAt = now;
  if (const T* stored = records.Find(copy.id)) {
    copy.createdAt = stored->createdAt;
    records.Replace(std::move(copy));
    return;
  }
  if (copy.createdAt.IsZero()) copy.createdAt = now;
  records.Put(std::move(copy));
}

// newestCopies copies the last `limit` records of an order, oldest first; a
// limit of zero or less copies all of them.
template <class T, bool kShared = false>
std::vector<T> newestCopies(const typename ByCreation<T, kShared>::Order& order, int64_t limit) {
  size_t n = order.size();
  if (limit > 0 && static_cast<uint64_t>(limit) < n) n = static_cast<size_t>(limit);
  auto it = order.begin();
  if (n < order.size()) {
    it = order.end();
    std::advance(it, -static_cast<std::ptrdiff_t>(n));
  }
  std::vector<T> out;
  out.reserve(n);
  for (; it != order.end(); ++it) out.push_back(ByCreation<T, kShared>::Of(it->second));
  return out;
}

}  // namespace

core::Result<std::vector<std::shared_ptr<const models::Bot>>> Store::ListBotSnapshots(const core::Context& ctx) {
  std::vector<models::Bot> bots = TRY(ListBots(ctx));
  std::vector<std::shared_ptr<const models::Bot>> out;
  out.reserve(bots.size());
  for (models::Bot& b : bots) out.push_back(std::make_shared<const models::Bot>(std::move(b)));
  return out;
}

core::Result<models::Bot> Store::UpdateBot(const core::Context& ctx, std::string_view botId, const BotChange& change) {
  core::MutexLock lock(updateMu_);
  models::Bot bot = TRY(GetBot(ctx, botId));
  const std::string id = bot.id;
  TRY(change(bot));
  bot.id = id;
  TRY(SaveBot(ctx, &bot));
  // The store stamps the times: answer what it holds.
  if (auto stored = GetBot(ctx, botId)) bot = *std::move(stored);
  return bot;
}

core::Result<void> MemoryStore::AppendMessage(const core::Context&, const models::Message* msg) {
  if (msg == nullptr || msg->id.empty() || msg->threadId.empty()) return core::Fail(ErrInvalidParams);
  models::Message copy = *msg;
  core::WriterLock lock(mu_);
  core::Time now = core::Time::Now();
  if (copy.createdAt.IsZero()) copy.createdAt = now;
  if (models::Thread* t = threads_.Find(copy.threadId)) {
    t->activeLeafId = copy.id;
    t->updatedAt = now;
  }
  // A message of the same id is replaced, also when it was in another thread.
  if (auto was = messageThread_.find(copy.id); was != messageThread_.end()) {
    if (auto in = messages_.find(was->second); in != messages_.end()) {
      in->second.Erase(copy.id);
      if (in->second.Empty()) messages_.erase(in);
    }
    was->second = copy.threadId;
  } else {
    messageThread_.emplace(copy.id, copy.threadId);
  }
  auto in = messages_.find(copy.threadId);
  if (in == messages_.end()) in = messages_.emplace(copy.threadId, ByCreation<models::Message>{}).first;
  in->second.Put(std::move(copy));
  return {};
}

core::Result<void> MemoryStore::DeleteBot(const core::Context&, std::string_view botId) {
  core::WriterLock lock(mu_);
  if (!bots_.Erase(botId)) return core::Fail(botNotFound(botId));
  return {};
}

core::Result<void> MemoryStore::DeleteThread(const core::Context&, std::string_view threadId) {
  core::WriterLock lock(mu_);
  if (!threads_.Erase(threadId)) return core::Fail(threadNotFound(threadId));
  if (auto in = messages_.find(threadId); in != messages_.end()) {
    for (const auto& [at, m] : in->second.InOrder()) messageThread_.erase(m.id);
    messages_.erase(in);
  }
  return {};
}

core::Result<models::Bot> MemoryStore::GetBot(const core::Context&, std::string_view botId) {
  core::ReaderLock lock(mu_);
  const models::Bot* b = bots_.Find(botId);
  if (b == nullptr) return core::Fail(botNotFound(botId));
  return *b;
}

core::Result<std::vector<models::Message>> MemoryStore::GetMessages(const core::Context&, std::string_view threadId,
                                                                    int64_t limit) {
  core::ReaderLock lock(mu_);
  auto in = messages_.find(threadId);
  if (in == messages_.end()) return std::vector<models::Message>{};
  return newestCopies<models::Message>(in->second.InOrder(), limit);
}

core::Result<models::Thread> MemoryStore::GetThread(const core::Context&, std::string_view threadId) {
  core::ReaderLock lock(mu_);
  const models::Thread* t = threads_.Find(threadId);
  if (t == nullptr) return core::Fail(threadNotFound(threadId));
  return *t;
}

core::Result<std::vector<models::AuditEntry>> MemoryStore::ListAudit(const core::Context&, std::string_view botId,
                                                                     std::string_view threadId, int64_t limit) {
  const size_t want = limit > 0 ? static_cast<size_t>(limit) : SIZE_MAX;
  core::ReaderLock lock(mu_);
  // From the newest back until `want` have passed: only those are copied.
  std::vector<const models::AuditEntry*> passed;
  passed.reserve(std::min(want, audit_.size()));
  for (auto it = audit_.rbegin(); it != audit_.rend() && passed.size() < want; ++it) {
    if (!botId.empty() && it->botId != botId) continue;
    if (!threadId.empty() && it->threadId != threadId) continue;
    passed.push_back(&*it);
  }
  std::vector<models::AuditEntry> out;
  out.reserve(passed.size());
  for (auto p = passed.rbegin(); p != passed.rend(); ++p) out.push_back(**p);
  return out;
}

core::Result<std::vector<models::Bot>> MemoryStore::ListBots(const core::Context&) {
  core::ReaderLock lock(mu_);
  return newestCopies<models::Bot, true>(bots_.InOrder(), 0);
}

core::Result<std::vector<std::shared_ptr<const models::Bot>>> MemoryStore::ListBotSnapshots(const core::Context&) {
  std::vector<std::shared_ptr<const models::Bot>> out;
  core::ReaderLock lock(mu_);
  out.reserve(bots_.Size());
  for (const auto& [at, bot] : bots_.InOrder()) out.push_back(bot);
  return out;
}

core::Result<std::vector<models::Thread>> MemoryStore::ListThreads(const core::Context&, std::string_view botId) {
  core::ReaderLock lock(mu_);
  if (botId.empty()) return newestCopies<models::Thread>(threads_.InOrder(), 0);
  std::vector<models::Thread> out;
  for (const auto& [at, t] : threads_.InOrder()) {
    if (t.botId == botId) out.push_back(t);
  }
  return out;
}

core::Result<void> MemoryStore::RecordAudit(const core::Context&, const models::AuditEntry* entry) {
  if (entry == nullptr || entry->id.empty()) return core::Fail(ErrInvalidParams);
  models::AuditEntry copy = *entry;
  core::WriterLock lock(mu_);
  if (copy.createdAt.IsZero()) copy.createdAt = core::Time::Now();
  // After every entry of the same time or older: the log stays in creation
  // order, and entries of equal times in the order they were recorded.
  if (audit_.empty() || !(copy.createdAt < audit_.back().createdAt)) {
    audit_.push_back(std::move(copy));
  } else {
    auto after = std::upper_bound(audit_.begin(), audit_.end(), copy.createdAt,
                                  [](const core::Time& t, const models::AuditEntry& e) { return t < e.createdAt; });
    audit_.insert(after, std::move(copy));
  }
  return {};
}

core::Result<void> MemoryStore::SaveBot(const core::Context&, const models::Bot* bot) {
  if (bot == nullptr || bot->id.empty()) return core::Fail(ErrInvalidParams);
  models::Bot copy = *bot;
  core::WriterLock lock(mu_);
  saveRecordLocked(bots_, std::move(copy));
  return {};
}

core::Result<void> MemoryStore::SaveThread(const core::Context&, const models::Thread* thread) {
  if (thread == nullptr || thread->id.empty()) return core::Fail(ErrInvalidParams);
  models::Thread copy = *thread;
  core::WriterLock lock(mu_);
  saveRecordLocked(threads_, std::move(copy));
  return {};
}

core::Result<models::Bot> MemoryStore::UpdateBot(const core::Context&, std::string_view botId,
                                                 const BotChange& change) {
  core::WriterLock lock(mu_);
  const models::Bot* stored = bots_.Find(botId);
  if (stored == nullptr) return core::Fail(botNotFound(botId));
  models::Bot copy = *stored;
  TRY(change(copy));
  copy.id = stored->id;  // saved as the bot read, whatever change did to its id
  saveRecordLocked(bots_, std::move(copy));
  return *bots_.Find(botId);
}

}  // namespace store
