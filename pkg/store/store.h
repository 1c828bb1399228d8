#pragma once
// The records of bots, threads, messages and audit entries, kept for the
// life of the process.
//
// Records cross the store by value: a save or append stores a copy of the
// caller's record (its lists, maps and nested records included) and every
// read answers fresh copies, so a caller's later change to its own record, or
// to one it read, reaches the store only through another save.
//
// A record is handed in by pointer; nullptr is the missing record and is
// refused with ErrInvalidParams.
//
// Every operation takes the caller's context first. MemoryStore never blocks
// on anything but its own lock and does not consult the context.
//
// Lists are ordered by createdAt, oldest first; records with equal creation
// times come in no defined order.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/result.h"
#include "pkg/models/models.h"

namespace store {

// ErrNotFound: no record of that id. Operations wrap it as
// "resource not found: bot <id>" or "resource not found: thread <id>";
// test with core::Is.
inline const core::Error ErrNotFound = core::NewSentinel("resource not found");
// ErrInvalidParams: the record is missing or lacks the id the operation needs.
inline const core::Error ErrInvalidParams = core::NewSentinel("invalid request parameters");

// Store is what every component uses to reach the records. Implementations
// are safe to call from any thread at any time.
class Store {
 public:
  virtual ~Store() = default;

  // AppendMessage stores a copy of msg under its id, replacing a message of
  // the same id; an unset createdAt becomes now. When a thread with the
  // message's threadId is stored, its activeLeafId becomes the message's id
  // and its updatedAt now; a message for an unknown thread is stored all the
  // same. ErrInvalidParams when msg is missing or its id or threadId is empty.
  virtual core::Result<void> AppendMessage(const core::Context& ctx, const models::Message* msg) = 0;
  // DeleteBot removes the bot only: its threads, messages and audit entries
  // stay. Not found: "resource not found: bot <id>".
  virtual core::Result<void> DeleteBot(const core::Context& ctx, std::string_view botId) = 0;
  // DeleteThread removes the thread and all its messages at once; audit
  // entries stay. Not found: "resource not found: thread <id>".
  virtual core::Result<void> DeleteThread(const core::Context& ctx, std::string_view threadId) = 0;
  // GetBot answers a copy of the bot. Not found: "resource not found: bot <id>".
  virtual core::Result<models::Bot> GetBot(const core::Context& ctx, std::string_view botId) = 0;
  // GetMessages answers copies of the thread's messages, oldest first; a
  // limit above zero keeps only the newest `limit` of them. An unknown thread
  // gives an empty list. Never fails.
  virtual core::Result<std::vector<models::Message>> GetMessages(const core::Context& ctx, std::string_view threadId,
                                                                 int64_t limit) = 0;
  // GetThread answers a copy of the thread. Not found: "resource not found: thread <id>".
  virtual core::Result<models::Thread> GetThread(const core::Context& ctx, std::string_view threadId) = 0;
  // ListAudit answers copies of the entries whose botId and threadId equal
  // the arguments (an empty argument matches every entry), oldest first,
  // cut to the newest `limit` when limit is above zero. Never fails.
  virtual core::Result<std::vector<models::AuditEntry>> ListAudit(const core::Context& ctx, std::string_view botId,
                                                                  std::string_view threadId, int64_t limit) = 0;
  // ListBots answers copies of all bots, oldest first. Never fails.
  virtual core::Result<std::vector<models::Bot>> ListBots(const core::Context& ctx) = 0;
  // ListBotSnapshots answers what ListBots does as shared read-only
  // records, for readers that only look at them (the bot list is answered
  // whole, and copying each bot would cost more than writing it out). A
  // snapshot never changes: a later save stores a new record. Never fails.
  // This default copies through ListBots.
  virtual core::Result<std::vector<std::shared_ptr<const models::Bot>>> ListBotSnapshots(const core::Context& ctx);
  // ListThreads answers copies of the bot's threads, or of all threads when
  // botId is empty, oldest first. Never fails.
  virtual core::Result<std::vector<models::Thread>> ListThreads(const core::Context& ctx, std::string_view botId) = 0;
  // RecordAudit appends a copy of the entry to the audit log (no cap); an
  // unset createdAt becomes now. ErrInvalidParams when the entry is missing
  // or its id is empty; nothing is stored then.
  virtual core::Result<void> RecordAudit(const core::Context& ctx, const models::AuditEntry* entry) = 0;
  // SaveBot stores a copy of the bot under its id, replacing a stored one.
  // A stored bot's createdAt is kept whatever the caller's says; a new bot
  // keeps its own createdAt, or gets now when it is unset. updatedAt is
  // always now. ErrInvalidParams when bot is missing or its id is empty.
  virtual core::Result<void> SaveBot(const core::Context& ctx, const models::Bot* bot) = 0;
  // SaveThread: the same rule as SaveBot, for a thread.
  virtual core::Result<void> SaveThread(const core::Context& ctx, const models::Thread* thread) = 0;

  // BotChange edits the copy of a bot that UpdateBot read; an error keeps
  // the bot as stored.
  using BotChange = std::function<core::Result<void>(models::Bot&)>;
  // UpdateBot is the read-change-save of one bot: it reads the bot, lets
  // `change` edit the copy and saves it by SaveBot's rule, all under one
  // lock, so that two changes of one bot, from whichever components share
  // the store, never overwrite each other. The bot keeps its id whatever
  // change does to it. `change` runs under that lock:
  // plain code only, no call to this store or out of it (broadcast, audit
  // and answer once UpdateBot has returned). Answers the bot as saved (its
  // times stamped). Not found: "resource not found: bot <id>", and change
  // is not called; an error of change or of the save is answered as is,
  // and nothing is saved then.
  // This default serialises the updates among themselves and goes through
  // GetBot and SaveBot; MemoryStore also keeps a delete from falling
  // between the read and the save.
  virtual core::Result<models::Bot> UpdateBot(const core::Context& ctx, std::string_view botId,
                                              const BotChange& change);

 private:
  core::Mutex updateMu_;  // held by the default UpdateBot across its read-change-save
};

// ByCreation holds records of one kind in creation order, each findable by
// id, so that a list in that order costs what it copies and the newest n
// cost O(n). Records of equal creation times stay in the order they came.
// Held shared (kShared), each record is a read-only snapshot that a reader
// may keep after the lock is released; a change stores a new snapshot.
template <class T, bool kShared = false>
class ByCreation {
 public:
  using Held = std::conditional_t<kShared, std::shared_ptr<const T>, T>;
  using Order = std::multimap<core::Time, Held>;

  static const T& Of(const Held& h) {
    if constexpr (kShared) {
      return *h;
    } else {
      return h;
    }
  }

  const T* Find(std::string_view id) const {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : &Of(it->second->second);
  }
  T* Find(std::string_view id)
    requires(!kShared)
  {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : &it->second->second;
  }
  // Put stores rec under its id, in place of a record of the same id.
  void Put(T rec) {
    Erase(rec.id);
    core::Time at = rec.createdAt;
    std::string id = rec.id;
    auto placed = order_.emplace_hint(order_.end(), at, hold(std::move(rec)));
    byId_.emplace(std::move(id), placed);
  }
  // Replace puts rec in the place of the stored record of its id, whose
  // creation time it must keep; false when there is none.
  bool Replace(T rec) {
    auto it = byId_.find(rec.id);
    if (it == byId_.end()) return false;
    it->second->second = hold(std::move(rec));
    return true;
  }
  bool Erase(std::string_view id) {
    auto it = byId_.find(id);
    if (it == byId_.end()) return false;
    order_.erase(it->second);
    byId_.erase(it);
    return true;
  }
  size_t Size() const { return order_.size(); }
  bool Empty() const { return order_.empty(); }
  const Order& InOrder() const { return order_; }

 private:
  static Held hold(T rec) {
    if constexpr (kShared) {
      return std::make_shared<const T>(std::move(rec));
    } else {
      return rec;
    }
  }

  Order order_;
  std::map<std::string, typename Order::iterator, std::less<>> byId_;
};

// MemoryStore keeps everything in memory until the process ends. It starts
// empty. Bots and threads are held in creation order and each thread's
// messages in an index of their own, so listing bots or threads costs what
// it copies and the newest n messages of a thread O(n). The audit log is
// kept in creation order, so its newest n are found from its end and only
// they are copied.
class MemoryStore final : public Store {
 public:
  MemoryStore() = default;
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  core::Result<void> AppendMessage(const core::Context& ctx, const models::Message* msg) override;
  core::Result<void> DeleteBot(const core::Context& ctx, std::string_view botId) override;
  core::Result<void> DeleteThread(const core::Context& ctx, std::string_view threadId) override;
  core::Result<models::Bot> GetBot(const core::Context& ctx, std::string_view botId) override;
  core::Result<std::vector<models::Message>> GetMessages(const core::Context& ctx, std::string_view threadId,
                                                         int64_t limit) override;
  core::Result<models::Thread> GetThread(const core::Context& ctx, std::string_view threadId) override;
  core::Result<std::vector<models::AuditEntry>> ListAudit(const core::Context& ctx, std::string_view botId,
                                                          std::string_view threadId, int64_t limit) override;
  core::Result<std::vector<models::Bot>> ListBots(const core::Context& ctx) override;
  core::Result<std::vector<std::shared_ptr<const models::Bot>>> ListBotSnapshots(const core::Context& ctx) override;
  core::Result<std::vector<models::Thread>> ListThreads(const core::Context& ctx, std::string_view botId) override;
  core::Result<void> RecordAudit(const core::Context& ctx, const models::AuditEntry* entry) override;
  core::Result<void> SaveBot(const core::Context& ctx, const models::Bot* bot) override;
  core::Result<void> SaveThread(const core::Context& ctx, const models::Thread* thread) override;
  // UpdateBot holds the store's lock exclusively from the read to the save:
  // a delete or any other change of the bot comes before or after it.
  core::Result<models::Bot> UpdateBot(const core::Context& ctx, std::string_view botId,
                                      const BotChange& change) override;

 private:
  // Shared for reads, exclusive for changes. All copying happens under it;
  // nothing calls out while it is held but an UpdateBot's change.
  mutable core::SharedMutex mu_;
  ByCreation<models::Bot, true> bots_ GUARDED_BY(mu_);  // shared, so that the list is answered without copies
  ByCreation<models::Thread> threads_ GUARDED_BY(mu_);
  // The messages of each thread id, whether or not such a thread is stored,
  // and the thread of each message id (ids are unique across threads).
  std::map<std::string, ByCreation<models::Message>, std::less<>> messages_ GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> messageThread_ GUARDED_BY(mu_);
  // Sorted by createdAt, entries of equal times in recorded order; a deque,
  // so that a long log grows in small blocks and is never moved whole.
  std::deque<models::AuditEntry> audit_ GUARDED_BY(mu_);
};

}  // namespace store
