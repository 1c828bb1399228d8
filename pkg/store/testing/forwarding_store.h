#pragma once
// ForwardingStore hands every operation to a MemoryStore of its own, for
// tests that change one operation of a store (override it; the memory store
// is mem_) and keep the others. It keeps Store's default UpdateBot.
// Thread-safe as MemoryStore is.

#include <cstdint>
#include <string_view>
#include <vector>

#include "pkg/store/store.h"

namespace store::testing {

class ForwardingStore : public Store {
 public:
  core::Result<void> AppendMessage(const core::Context& c, const models::Message* m) override {
    return mem_.AppendMessage(c, m);
  }
  core::Result<void> DeleteBot(const core::Context& c, std::string_view id) override { return mem_.DeleteBot(c, id); }
  core::Result<void> DeleteThread(const core::Context& c, std::string_view id) override {
    return mem_.DeleteThread(c, id);
  }
  core::Result<models::Bot> GetBot(const core::Context& c, std::string_view id) override { return mem_.GetBot(c, id); }
  core::Result<std::vector<models::Message>> GetMessages(const core::Context& c, std::string_view id,
                                                         int64_t limit) override {
    return mem_.GetMessages(c, id, limit);
  }
  core::Result<models::Thread> GetThread(const core::Context& c, std::string_view id) override {
    return mem_.GetThread(c, id);
  }
  core::Result<std::vector<models::AuditEntry>> ListAudit(const core::Context& c, std::string_view b,
                                                          std::string_view t, int64_t limit) override {
    return mem_.ListAudit(c, b, t, limit);
  }
  core::Result<std::vector<models::Bot>> ListBots(const core::Context& c) override { return mem_.ListBots(c); }
  core::Result<std::vector<models::Thread>> ListThreads(const core::Context& c, std::string_view b) override {
    return mem_.ListThreads(c, b);
  }
  core::Result<void> RecordAudit(const core::Context& c, const models::AuditEntry* e) override {
    return mem_.RecordAudit(c, e);
  }
  core::Result<void> SaveBot(const core::Context& c, const models::Bot* b) override { return mem_.SaveBot(c, b); }
  core::Result<void> SaveThread(const core::Context& c, const models::Thread* t) override {
    return mem_.SaveThread(c, t);
  }

 protected:
  MemoryStore mem_;
};

}  // namespace store::testing
