#include "pkg/store/store.h"

#include <algorithm>
#include <mutex>

namespace store {
namespace {

core::Error botNotFound(std::string_view id) {
  return core::Wrapf(ErrNotFound, "{}: bot {}", ErrNotFound.Text(), id);
}
core::Error threadNotFound(std::string_view id) {
  return core::Wrapf(ErrNotFound, "{}: thread {}", ErrNotFound.Text(), id);
}

template <class T>
void sortByCreation(std::vector<T>& v) {
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.createdAt < b.createdAt; });
}

// keepNewest drops all but the last `limit` records of a list sorted oldest
// first; a limit of zero or less keeps everything.
template <class T>
void keepNewest(std::vector<T>& v, int64_t limit) {
  if (limit > 0 && static_cast<uint64_t>(limit) < v.size()) {
    v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(limit));
  }
}

// saveRecordLocked is the one rule of SaveBot and SaveThread: a stored
// record's creation time wins over the caller's, a new record keeps its own
// or gets now, and every save moves updatedAt.
template <class T, class Map>
void saveRecordLocked(Map& m, T copy) {
  core::Time now = core::Time::Now();
  if (auto it = m.find(copy.id); it != m.end()) {
    copy.createdAt = it->second.createdAt;
  } else if (copy.createdAt.IsZero()) {
    copy.createdAt = now;
  }
  copy.updatedAt = now;
  std::string id = copy.id;
  m.insert_or_assign(std::move(id), std::move(copy));
}

}  // namespace

core::Result<void> MemoryStore::AppendMessage(const core::Context&, const models::Message* msg) {
  if (msg == nullptr || msg->id.empty() || msg->threadId.empty()) return core::Fail(ErrInvalidParams);
  models::Message copy = *msg;
  std::unique_lock lock(mu_);
  core::Time now = core::Time::Now();
  if (copy.createdAt.IsZero()) copy.createdAt = now;
  if (auto it = threads_.find(copy.threadId); it != threads_.end()) {
    it->second.activeLeafId = copy.id;
    it->second.updatedAt = now;
  }
  std::string id = copy.id;
  messages_.insert_or_assign(std::move(id), std::move(copy));
  return {};
}

core::Result<void> MemoryStore::DeleteBot(const core::Context&, std::string_view botId) {
  std::unique_lock lock(mu_);
  auto it = bots_.find(botId);
  if (it == bots_.end()) return core::Fail(botNotFound(botId));
  bots_.erase(it);
  return {};
}

core::Result<void> MemoryStore::DeleteThread(const core::Context&, std::string_view threadId) {
  std::unique_lock lock(mu_);
  auto it = threads_.find(threadId);
  if (it == threads_.end()) return core::Fail(threadNotFound(threadId));
  threads_.erase(it);
  std::erase_if(messages_, [&](const auto& kv) { return kv.second.threadId == threadId; });
  return {};
}

core::Result<models::Bot> MemoryStore::GetBot(const core::Context&, std::string_view botId) {
  std::shared_lock lock(mu_);
  auto it = bots_.find(botId);
  if (it == bots_.end()) return core::Fail(botNotFound(botId));
  return it->second;
}

core::Result<std::vector<models::Message>> MemoryStore::GetMessages(const core::Context&, std::string_view threadId,
                                                                    int64_t limit) {
  std::shared_lock lock(mu_);
  std::vector<models::Message> out;
  for (const auto& [id, m] : messages_) {
    if (m.threadId == threadId) out.push_back(m);
  }
  sortByCreation(out);
  keepNewest(out, limit);
  return out;
}

core::Result<models::Thread> MemoryStore::GetThread(const core::Context&, std::string_view threadId) {
  std::shared_lock lock(mu_);
  auto it = threads_.find(threadId);
  if (it == threads_.end()) return core::Fail(threadNotFound(threadId));
  return it->second;
}

core::Result<std::vector<models::AuditEntry>> MemoryStore::ListAudit(const core::Context&, std::string_view botId,
                                                                     std::string_view threadId, int64_t limit) {
  std::shared_lock lock(mu_);
  std::vector<models::AuditEntry> out;
  for (const auto& e : audit_) {
    if (!botId.empty() && e.botId != botId) continue;
    if (!threadId.empty() && e.threadId != threadId) continue;
    out.push_back(e);
  }
  sortByCreation(out);
  keepNewest(out, limit);
  return out;
}

core::Result<std::vector<models::Bot>> MemoryStore::ListBots(const core::Context&) {
  std::shared_lock lock(mu_);
  std::vector<models::Bot> out;
  out.reserve(bots_.size());
  for (const auto& [id, b] : bots_) out.push_back(b);
  sortByCreation(out);
  return out;
}

core::Result<std::vector<models::Thread>> MemoryStore::ListThreads(const core::Context&, std::string_view botId) {
  std::shared_lock lock(mu_);
  std::vector<models::Thread> out;
  for (const auto& [id, t] : threads_) {
    if (botId.empty() || t.botId == botId) out.push_back(t);
  }
  sortByCreation(out);
  return out;
}

core::Result<void> MemoryStore::RecordAudit(const core::Context&, const models::AuditEntry* entry) {
  if (entry == nullptr || entry->id.empty()) return core::Fail(ErrInvalidParams);
  models::AuditEntry copy = *entry;
  std::unique_lock lock(mu_);
  if (copy.createdAt.IsZero()) copy.createdAt = core::Time::Now();
  audit_.push_back(std::move(copy));
  return {};
}

core::Result<void> MemoryStore::SaveBot(const core::Context&, const models::Bot* bot) {
  if (bot == nullptr || bot->id.empty()) return core::Fail(ErrInvalidParams);
  models::Bot copy = *bot;
  std::unique_lock lock(mu_);
  saveRecordLocked(bots_, std::move(copy));
  return {};
}

core::Result<void> MemoryStore::SaveThread(const core::Context&, const models::Thread* thread) {
  if (thread == nullptr || thread->id.empty()) return core::Fail(ErrInvalidParams);
  models::Thread copy = *thread;
  std::unique_lock lock(mu_);
  saveRecordLocked(threads_, std::move(copy));
  return {};
}

}  // namespace store
