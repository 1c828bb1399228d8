#pragma once
// WireMemo keeps the wire form of shared read-only records between answers,
// so that a list answered again and again encodes only the records that
// changed since the last time: the rest are copied as they were written.
//
// A record is found by its address and recognised by a weak reference to
// it, so a record that was dropped is never mistaken for a new one that
// took its address. A snapshot never changes (a save stores a new one), so
// the bytes are exactly those core::json::AppendWire writes.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/core/json.h"
#include "pkg/core/mutex.h"

namespace api {

template <class T>
class WireMemo {
 public:
  // AppendList appends the JSON array of the records (null for a missing
  // one) to out, byte for byte what core::json::AppendWire writes of it.
  void AppendList(std::string& out, const std::vector<std::shared_ptr<const T>>& records) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    out.reserve(out.size() + lastBytes_ + records.size() + 2);
    size_t start = out.size();
    out.push_back('[');
    for (size_t k = 0; k < records.size(); ++k) {
      if (k > 0) out.push_back(',');
      if (!records[k]) {
        out.append("null");
        continue;
      }
      out.append(wireOfLocked(records[k]));
    }
    out.push_back(']');
    lastBytes_ = out.size() - start;
    // Entries of dropped records go once they outnumber the live ones.
    if (byAddress_.size() > 2 * records.size() + 16) {
      std::erase_if(byAddress_, [](const auto& kv) { return kv.second.record.expired(); });
    }
  }

  // Size is the number of records remembered, dropped ones included.
  size_t Size() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return byAddress_.size();
  }

 private:
  struct Entry {
    std::weak_ptr<const T> record;
    std::string wire;
  };

  const std::string& wireOfLocked(const std::shared_ptr<const T>& record) REQUIRES(mu_) {
    Entry& e = byAddress_[record.get()];
    if (e.record.lock() != record) {
      e.record = record;
      e.wire.clear();
      core::json::AppendWire(e.wire, *record);
    }
    return e.wire;
  }

  core::Mutex mu_;
  std::unordered_map<const T*, Entry> byAddress_ GUARDED_BY(mu_);
  size_t lastBytes_ GUARDED_BY(mu_) = 0;  // the last list's size, to reserve the next
};

}  // namespace api
